/* A tiny plugin library for the library-manager tests. */
QMD_EXPORT int qmd_test_answer(void) {
    return 42;
}
