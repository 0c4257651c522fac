// One HTTP body in memory: a buffer with a read and a write position.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>

namespace com::pluginsystem::base::http {

class HttpMemoryBlock : private boost::noncopyable, public boost::enable_shared_from_this<HttpMemoryBlock> {
public:
    HttpMemoryBlock();
    virtual ~HttpMemoryBlock();

    // Once, on a block without buffer: 0, or 5 when nothing could be allocated.
    int init_capacity(unsigned size);
    int reset();

    int get_buffer(char** out);
    int get_read_pos(char** out);
    int get_write_pos(char** out);
    int get_end(char** out);
    int set_read_pos(char* position);
    int set_write_pos(char* position);
    int get_data_size(unsigned* out);
    int get_capacity(unsigned* out);

private:
    char* _start = nullptr;
    char* _read = nullptr;
    char* _write = nullptr;
    char* _end = nullptr;
};

}  // namespace com::pluginsystem::base::http
