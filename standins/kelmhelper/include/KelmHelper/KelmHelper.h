#ifndef KELMHELPER_KELMHELPER_H
#define KELMHELPER_KELMHELPER_H

// Reed-Solomon arithmetic over GF(2^8) (polynomial 0x11d) with the argument order of Jerasure's
// matrix coding, so that parity written through one back end decodes through the other.
namespace KelmHelper {

// Sets up the field tables; 0 for w = 8, -1 for any other word size (only w = 8 is served).
int jerasure_init_galios_filed_default(int w);

// The m x k coding part of the systematic Vandermonde distribution matrix; null on bad sizes.
// Release with free_matrix.
int* reed_sol_vandermonde_coding_matrix(int k, int m, int w);

// coding[j] = sum over i of matrix[j*k+i] * data[i], each region size bytes long.
void jerasure_matrix_encode(int k, int m, int w, int* matrix, char** data_ptrs, char** coding_ptrs,
                            int size);

// Rebuilds the pieces listed in erasures (ended by -1). 0 on success, -1 when more than m pieces
// are missing, an index is out of range, the survivors do not span the data or w is not 8.
// row_k_ones is accepted for the caller's sake; the result does not depend on it.
int jerasure_matrix_decode(int k, int m, int w, int* matrix, int row_k_ones, int* erasures,
                           char** data_ptrs, char** coding_ptrs, int size);

void free_matrix(int* matrix);

// Which region kernel runs; tests pin one to compare them all. kernelIsal is ISA-L's
// ec_encode_data (built in with KELMHELPER_HAVE_ISAL); the others are our own, the fallback.
enum Kernel { kernelPortable = 0, kernelSsse3 = 1, kernelAvx2 = 2, kernelIsal = 3 };
Kernel activeKernel();
// The kernel used by default: ISA-L when built in, else the best of ours this processor runs.
Kernel bestKernel();
// Whether this build and processor can run the kernel; forceKernel refuses any other.
bool kernelAvailable(Kernel kernel);
bool forceKernel(Kernel kernel);

// Field arithmetic, for tests and table building.
unsigned char gfMul(unsigned char a, unsigned char b);
unsigned char gfInv(unsigned char a);

// out[r] = sum over s of coef[r*srcCount+s] * src[s] for r < outCount, len bytes each.
void gfDotProducts(int srcCount, int outCount, const unsigned char* coef, const unsigned char* const* src,
                   unsigned char* const* out, int len);

} // namespace KelmHelper

#endif
