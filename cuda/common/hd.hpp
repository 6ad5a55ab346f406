// Marks functions shared by device kernels, their CPU twins and host code.
// The headers under common/ compile with nvcc and with a plain C++ compiler.
#pragma once

#if defined(__CUDACC__)
#define NORVEL_HD __host__ __device__ __forceinline__
#else
#define NORVEL_HD inline
#endif
