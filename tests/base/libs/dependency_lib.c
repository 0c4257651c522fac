/* A library that the test plugin is registered to need first. */
QMD_EXPORT int qmd_test_dependency(void) {
    return 7;
}
