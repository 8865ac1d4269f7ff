// A data plug-in library for the tests: serves synthetic frames of 64 x 48 pixels through the
// four entry points and counts the calls. Frame f has pixel i = f * 10 + i % 7; from frame 900
// on, pixels 0, 1 and 2 hold 65535, 65534 and 255. The header's bytes per pixel are 2 or 1
// when the data set's name contains "bytes2" or "bytes1", else 4.
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {
std::atomic<int> opens{0}, headers{0}, datas{0}, closes{0};
std::atomic<std::int32_t> bytes_per_pixel{4};
constexpr std::int32_t nx = 64, ny = 48;
}  // namespace

extern "C" {

void plugin_open(const char* name, std::int32_t* info, std::int32_t* error)
{
    ++opens;
    *error = std::strstr(name, "missing") ? 7 : 0;
    bytes_per_pixel = std::strstr(name, "bytes2") ? 2 : std::strstr(name, "bytes1") ? 1 : 4;
    info[1] = 0;  // acknowledges the caller
}

void plugin_get_header(std::int32_t* x, std::int32_t* y, std::int32_t* nbytes, float* qx, float* qy,
                       std::int32_t* nframes, std::int32_t* info, std::int32_t* error)
{
    ++headers;
    *x = nx;
    *y = ny;
    *nbytes = bytes_per_pixel;
    *qx = 0.000075f;  // metres, as a vendor-1 plug-in reports them
    *qy = 0.000075f;
    *nframes = 1000;
    info[0] = 1;
    info[1] = 0;
    info[2] = 1;
    info[3] = 2;
    info[4] = 3;
    *error = 0;
}

void plugin_get_data(std::int32_t* frame, std::int32_t* x, std::int32_t* y, std::int32_t* image, std::int32_t*,
                     std::int32_t* error)
{
    ++datas;
    if (*frame > 999) {
        *error = -1;
        return;
    }
    for (std::int32_t i = 0; i < *x * *y; ++i) image[i] = *frame * 10 + i % 7;
    if (*frame >= 900) {
        image[0] = 65535;
        image[1] = 65534;
        image[2] = 255;
    }
    *error = 0;
}

#ifndef QEM_TEST_PLUGIN_WITHOUT_CLOSE
void plugin_close(std::int32_t* error)
{
    ++closes;
    *error = 0;
}
#endif

void test_plugin_counts(int* o, int* h, int* d, int* c)
{
    *o = opens;
    *h = headers;
    *d = datas;
    *c = closes;
}
}
