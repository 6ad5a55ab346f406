// Marks arithmetic that the CPU reference and the device kernels share.
#pragma once

#if defined(__CUDACC__)
#define ZK_POW_HD __host__ __device__
#else
#define ZK_POW_HD
#endif
