/*
 * Builds the coding matrix, computes parity from it and rebuilds missing pieces, leaving the byte
 * work to gfDotProducts. The caller passes the same matrix to encoding and decoding, since the
 * parity bytes make sense only with the coefficients that produced them. Decoding first recovers
 * lost data by inverting the matrix rows of k surviving pieces, then computes lost parity again
 * from the completed data. Pieces are numbered with the k data pieces first and the m coding
 * pieces after them.
 */
#include "KelmHelper/KelmHelper.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace KelmHelper {

int jerasure_init_galios_filed_default(int w) {
  if (w != 8) return -1;
  (void)gfMul(1, 1); // builds the tables once
  return 0;
}

// Systematic Vandermonde distribution matrix, built the way Jerasure builds it (same column
// operations in the same order) so that both produce the same coding rows.
int* reed_sol_vandermonde_coding_matrix(int k, int m, int w) {
  if (w != 8 || k <= 0 || m <= 0) return nullptr;
  const int rows = k + m, cols = k;
  // Row numbers serve as field elements, and the field has 256 of them.
  if (rows > 256) return nullptr;
  std::vector<unsigned> d((size_t)rows * cols, 0);
  d[0] = 1;
  if (rows > 1) d[(size_t)(rows - 1) * cols + cols - 1] = 1;
  for (int i = 1; i < rows - 1; ++i) {
    unsigned v = 1;
    for (int j = 0; j < cols; ++j) {
      // Row i holds the powers of i: for i = 2 and four columns, 1, 2, 4, 8. The first and last
      // rows were set apart above, as 1, 0, ... and ..., 0, 1.
      d[(size_t)i * cols + j] = v;
      v = gfMul((unsigned char)v, (unsigned char)i);
    }
  }
  // Turns the top k rows into the identity. Row 0 already has that form, so the work starts at 1.
  // Operations on whole columns keep independent rows independent, which is what lets any k
  // surviving pieces rebuild the data.
  for (int i = 1; i < cols; ++i) {
    int j = i;
    while (j < rows && d[(size_t)j * cols + i] == 0) ++j;
    if (j >= rows) return nullptr;
    if (j != i)
      for (int c = 0; c < cols; ++c) std::swap(d[(size_t)j * cols + c], d[(size_t)i * cols + c]);
    if (d[(size_t)i * cols + i] != 1) {
      // Scales the column so that the diagonal entry becomes 1; the step below depends on that.
      const unsigned char inv = gfInv((unsigned char)d[(size_t)i * cols + i]);
      for (int r = 0; r < rows; ++r)
        d[(size_t)r * cols + i] = gfMul(inv, (unsigned char)d[(size_t)r * cols + i]);
    }
    for (int c = 0; c < cols; ++c) {
      // Adding e times column i to column c clears entry (i, c), because e ^ e * 1 = 0.
      const unsigned e = d[(size_t)i * cols + c];
      if (c != i && e != 0)
        for (int r = 0; r < rows; ++r)
          d[(size_t)r * cols + c] ^= gfMul((unsigned char)e, (unsigned char)d[(size_t)r * cols + i]);
    }
  }
  // Row k all ones: scale each column below the identity part.
  for (int c = 0; c < cols; ++c) {
    // With row k all ones, the first parity piece is the plain XOR of the data pieces.
    const unsigned t = d[(size_t)cols * cols + c];
    if (t != 1) {
      const unsigned char inv = gfInv((unsigned char)t);
      for (int r = cols; r < rows; ++r)
        d[(size_t)r * cols + c] = gfMul(inv, (unsigned char)d[(size_t)r * cols + c]);
    }
  }
  // First column of every later coding row all ones: scale the rows.
  for (int r = cols + 1; r < rows; ++r) {
    // Row k already starts with 1, so only the rows after it are scaled.
    const unsigned t = d[(size_t)r * cols];
    if (t != 1) {
      const unsigned char inv = gfInv((unsigned char)t);
      for (int c = 0; c < cols; ++c)
        d[(size_t)r * cols + c] = gfMul((unsigned char)d[(size_t)r * cols + c], inv);
    }
  }
  int* out = static_cast<int*>(std::malloc(sizeof(int) * (size_t)m * k));
  if (!out) return nullptr;
  // Only the coding rows are returned; the identity part is implied. For k = 2 and m = 2 the
  // result is 1, 1, 1, 143.
  for (int i = 0; i < m * k; ++i) out[i] = (int)d[(size_t)cols * cols + i];
  return out;
}

namespace {

// Narrows the caller's ints to bytes, row by row, and refuses a value that is not a field element.
bool coefficients(const int* matrix, int rows, int k, std::vector<unsigned char>& out) {
  out.resize((size_t)rows * k);
  for (int i = 0; i < rows * k; ++i) {
    if (matrix[i] < 0 || matrix[i] > 255) return false;
    out[i] = (unsigned char)matrix[i];
  }
  return true;
}

// Gauss-Jordan inversion of an n x n matrix over GF(2^8); false when singular.
bool invert(std::vector<unsigned char>& a, std::vector<unsigned char>& inv, int n) {
  // inv starts as the identity and receives each row operation done on a. When a has become the
  // identity, inv is the inverse; the contents of a are used up.
  inv.assign((size_t)n * n, 0);
  for (int i = 0; i < n; ++i) inv[(size_t)i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    while (p < n && a[(size_t)p * n + c] == 0) ++p;
    // No usable pivot is left in this column, so the rows are dependent.
    if (p == n) return false;
    if (p != c)
      for (int j = 0; j < n; ++j) {
        std::swap(a[(size_t)p * n + j], a[(size_t)c * n + j]);
        std::swap(inv[(size_t)p * n + j], inv[(size_t)c * n + j]);
      }
    const unsigned char s = gfInv(a[(size_t)c * n + c]);
    for (int j = 0; j < n; ++j) {
      a[(size_t)c * n + j] = gfMul(a[(size_t)c * n + j], s);
      inv[(size_t)c * n + j] = gfMul(inv[(size_t)c * n + j], s);
    }
    for (int r = 0; r < n; ++r) {
      // Copied before the loop, because a[r][c] itself turns to zero at j = c.
      const unsigned char f = a[(size_t)r * n + c];
      if (r == c || f == 0) continue;
      for (int j = 0; j < n; ++j) {
        a[(size_t)r * n + j] ^= gfMul(f, a[(size_t)c * n + j]);
        inv[(size_t)r * n + j] ^= gfMul(f, inv[(size_t)c * n + j]);
      }
    }
  }
  return true;
}

} // namespace

// Has no result to report with: on refused arguments it returns and leaves the coding regions
// unwritten.
void jerasure_matrix_encode(int k, int m, int w, int* matrix, char** data_ptrs, char** coding_ptrs, int size) {
  if (w != 8 || k <= 0 || m <= 0 || size <= 0 || !matrix) return;
  std::vector<unsigned char> coef;
  if (!coefficients(matrix, m, k, coef)) return;
  gfDotProducts(k, m, coef.data(), reinterpret_cast<unsigned char* const*>(data_ptrs),
                reinterpret_cast<unsigned char* const*>(coding_ptrs), size);
}

// Each -1 is returned before the first region is written, so a refused call leaves the pieces as
// they were.
int jerasure_matrix_decode(int k, int m, int w, int* matrix, int /*row_k_ones*/, int* erasures,
                           char** data_ptrs, char** coding_ptrs, int size) {
  if (w != 8 || k <= 0 || m < 0 || k + m > 256 || size < 0 || !matrix || !erasures) return -1;
  std::vector<char> erased((size_t)(k + m), 0);
  int count = 0;
  for (int i = 0; erasures[i] != -1; ++i) {
    const int e = erasures[i];
    if (e < 0 || e >= k + m) return -1;
    // A piece listed twice counts once, so {1, 1, -1} is a single loss.
    if (!erased[e]) {
      erased[e] = 1;
      if (++count > m) return -1;
    }
  }
  std::vector<unsigned char> coef;
  if (!coefficients(matrix, m, k, coef)) return -1;
  unsigned char** data = reinterpret_cast<unsigned char**>(data_ptrs);
  unsigned char** coding = reinterpret_cast<unsigned char**>(coding_ptrs);

  std::vector<int> lostData;
  for (int i = 0; i < k; ++i)
    if (erased[i]) lostData.push_back(i);
  if (!lostData.empty()) {
    // The first k survivors, as Jerasure picks them; their rows of the distribution matrix.
    std::vector<int> ids;
    // For k = 4 and m = 2 with piece 1 lost, this picks 0, 2, 3 and 4.
    for (int i = 0; i < k + m && (int)ids.size() < k; ++i)
      if (!erased[i]) ids.push_back(i);
    if ((int)ids.size() < k) return -1;
    // Row r tells how survivor r is made from the data: a unit row for a data piece, its coding
    // row for a parity piece.
    std::vector<unsigned char> a((size_t)k * k, 0), inv;
    for (int r = 0; r < k; ++r) {
      if (ids[r] < k)
        a[(size_t)r * k + ids[r]] = 1;
      else
        std::memcpy(&a[(size_t)r * k], &coef[(size_t)(ids[r] - k) * k], (size_t)k);
    }
    if (!invert(a, inv, k)) return -1;
    std::vector<const unsigned char*> src((size_t)k);
    // The sources must stand in the same order as the rows of a, since the columns of inv follow
    // that order.
    for (int r = 0; r < k; ++r) src[r] = ids[r] < k ? data[ids[r]] : coding[ids[r] - k];
    std::vector<unsigned char> rows;
    std::vector<unsigned char*> out;
    for (int i : lostData) {
      // Row i of the inverse gives data piece i as a combination of the survivors, so only the
      // rows of lost pieces are needed.
      rows.insert(rows.end(), inv.begin() + (size_t)i * k, inv.begin() + (size_t)(i + 1) * k);
      out.push_back(data[i]);
    }
    gfDotProducts(k, (int)out.size(), rows.data(), src.data(), out.data(), size);
  }
  // Lost parity comes second, because it reads all k data pieces, including those just rebuilt.
  std::vector<unsigned char> rows;
  std::vector<unsigned char*> out;
  for (int j = 0; j < m; ++j)
    if (erased[k + j]) {
      rows.insert(rows.end(), coef.begin() + (size_t)j * k, coef.begin() + (size_t)(j + 1) * k);
      out.push_back(coding[j]);
    }
  if (!out.empty())
    gfDotProducts(k, (int)out.size(), rows.data(), reinterpret_cast<const unsigned char* const*>(data),
                  out.data(), size);
  return 0;
}

// Pairs with the malloc that made the matrix; null is accepted.
void free_matrix(int* matrix) { std::free(matrix); }

} // namespace KelmHelper
