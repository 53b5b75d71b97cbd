// The compressors that the quantized-mesh and glTF writers can call, which
// this build leaves out: zlib's deflate (gzip_bytes) and meshoptimizer's
// vertex and index codecs (a compressed .glb). Debian packages both only
// for the machine's own architecture, not as wasm. The binding never asks
// for either (its tiles are the plain bytes, its .glb files uncompressed);
// should anything call them, they fail as their libraries report a failure:
// deflateInit2_ with Z_VERSION_ERROR (gzip_bytes then throws), the codecs
// with 0 bytes (the glTF writer then refuses the stream).
#include <zlib.h>

#include <meshoptimizer.h>

extern "C" {
int deflateInit2_(z_streamp, int, int, int, int, int, const char*, int) { return Z_VERSION_ERROR; }
int deflateSetHeader(z_streamp, gz_headerp) { return Z_STREAM_ERROR; }
uLong deflateBound(z_streamp, uLong length) { return length + 64; }
int deflate(z_streamp, int) { return Z_STREAM_ERROR; }
int deflateEnd(z_streamp) { return Z_STREAM_ERROR; }
}

size_t meshopt_encodeVertexBuffer(unsigned char*, size_t, const void*, size_t, size_t) { return 0; }
size_t meshopt_encodeVertexBufferBound(size_t vertex_count, size_t vertex_size) { return vertex_count * vertex_size + 64; }
void meshopt_encodeVertexVersion(int) {}
size_t meshopt_encodeIndexBuffer(unsigned char*, size_t, const unsigned int*, size_t) { return 0; }
size_t meshopt_encodeIndexBufferBound(size_t index_count, size_t) { return index_count * 4 + 64; }
void meshopt_encodeIndexVersion(int) {}
