/*
 * Turns data pieces into parity pieces, rebuilds lost pieces, and picks which pieces are enough to
 * rebuild from. CErasureCode::init must come first: it chooses striping, replication or
 * Reed-Solomon from the piece counts, and encode and decode then forward to that choice.
 * Reed-Solomon prepares pointer arrays and an erasure list, and leaves the arithmetic to a
 * process-wide back end chosen from the processor check. The back-end choice and the field set-up
 * each have their own mutex. The buffers inside an algorithm object have none, so calls that
 * change them on one object must not overlap.
 */
#include "objects/ErasureCode.h"

#include "common/Log.h"
#include "objects/ProcessorCheck.h"

#include <KelmHelper/KelmHelper.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <galois.h>
#include <jerasure.h>
#include <reed_sol.h>
}

// The class name is pasted onto the format as a string literal, so cls must be a literal and not a
// variable. Function name and line take the first two conversions, ahead of the caller's
// arguments.
#define EC_WARN(cls, fmt, ...) logWarn(cls "::%s %d " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)

namespace Orvex {
namespace Kelm {

// ---- back ends ----

int JerasureImpl_nosse::initField(int w) { return galois_init_default_field(w) == 0 ? 0 : -1; }
int* JerasureImpl_nosse::vandermondeMatrix(int n, int m, int w) { return reed_sol_vandermonde_coding_matrix(n, m, w); }
void JerasureImpl_nosse::matrixEncode(int n, int m, int w, int* matrix, char** data, char** coding, int size) {
  jerasure_matrix_encode(n, m, w, matrix, data, coding, size);
}
// Maps every negative result to -1, because ReedsolvanAlgorithm::decode tests for exactly that
// value.
int JerasureImpl_nosse::matrixDecode(int n, int m, int w, int* matrix, int rowKOnes, int* erasures, char** data,
                                     char** coding, int size) {
  return jerasure_matrix_decode(n, m, w, matrix, rowKOnes, erasures, data, coding, size) < 0 ? -1 : 0;
}
// Jerasure hands out the matrix from malloc, so it goes back through free; the helper's matrices
// have their own release call. A matrix must therefore return to the back end that made it.
void JerasureImpl_nosse::freeMatrix(int* matrix) { free(matrix); }
JerasureImpl_nosse& JerasureImpl_nosse::instance() {
  static JerasureImpl_nosse impl;
  return impl;
}

int JerasureImpl_sse::initField(int w) { return KelmHelper::jerasure_init_galios_filed_default(w); }
int* JerasureImpl_sse::vandermondeMatrix(int n, int m, int w) {
  return KelmHelper::reed_sol_vandermonde_coding_matrix(n, m, w);
}
void JerasureImpl_sse::matrixEncode(int n, int m, int w, int* matrix, char** data, char** coding, int size) {
  KelmHelper::jerasure_matrix_encode(n, m, w, matrix, data, coding, size);
}
int JerasureImpl_sse::matrixDecode(int n, int m, int w, int* matrix, int rowKOnes, int* erasures, char** data,
                                   char** coding, int size) {
  return KelmHelper::jerasure_matrix_decode(n, m, w, matrix, rowKOnes, erasures, data, coding, size);
}
void JerasureImpl_sse::freeMatrix(int* matrix) { KelmHelper::free_matrix(matrix); }
JerasureImpl_sse& JerasureImpl_sse::instance() {
  static JerasureImpl_sse impl;
  return impl;
}

namespace {

// Atomic so that jerasureImpl can read it without the lock; writers hold g_choiceMutex, which also
// guards g_version.
std::atomic<IJerasureImpl*> g_impl{nullptr};
std::mutex g_choiceMutex;
const char* g_version = nullptr;
const char* const preferredVersion = "2.0";

// Guards the one-time field set-up, which is shared by all Reed-Solomon objects. The flag is not
// tied to a back end: after swapping the back end, the new one gets its initField call only if the
// flag is reset.
std::mutex g_fieldMutex;
bool g_fieldReady = false;

// Returns 16-byte aligned memory to be released with free, or null on failure. A size of 0 still
// allocates 16 bytes, since posix_memalign may give a null pointer for 0, which callers would take
// for a failure.
char* alignedPiece(uint32_t size, bool zero) {
  void* p = nullptr;
  if (posix_memalign(&p, 16, size ? size : 16) != 0) return nullptr;
  if (zero) std::memset(p, 0, size);
  return static_cast<char*>(p);
}

} // namespace

// A set g_version marks the choice as made, so the processor check is skipped until
// setJerasureImpl(nullptr) clears it.
const char* chooseErasureBackend() {
  std::lock_guard<std::mutex> lock(g_choiceMutex);
  if (g_version) return g_version;
  backtraceInit();
  if (checkProcessor()) {
    logInfo("cpu support jerasure2.0, so use SSE and so on\n");
    g_version = "2.0";
  } else {
    logInfo("cpu not support jerasure2.0 so use jerasure1.2,not use SSE and so on\n");
    g_version = "1.2";
  }
  // Selecting by the version string keeps the returned name and the back end in step: "2.0" equals
  // preferredVersion and gives the SSE one, "1.2" gives the other.
  IJerasureImpl* impl = std::strcmp(g_version, preferredVersion) == 0
                            ? static_cast<IJerasureImpl*>(&JerasureImpl_sse::instance())
                            : static_cast<IJerasureImpl*>(&JerasureImpl_nosse::instance());
  g_impl.store(impl);
  return g_version;
}

// Threads that find null together all go on to chooseErasureBackend, where the mutex lets one
// choose and the rest return its choice; the second load then sees the stored pointer.
IJerasureImpl* jerasureImpl() {
  IJerasureImpl* impl = g_impl.load();
  if (impl) return impl;
  chooseErasureBackend();
  return g_impl.load();
}

void setJerasureImpl(IJerasureImpl* impl) {
  std::lock_guard<std::mutex> lock(g_choiceMutex);
  g_impl.store(impl);
  if (!impl) g_version = nullptr;
}

// ---- Reed-Solomon ----

ReedsolvanAlgorithm::ReedsolvanAlgorithm() {}
ReedsolvanAlgorithm::~ReedsolvanAlgorithm() { release(); }

void ReedsolvanAlgorithm::resetFieldForTest() {
  std::lock_guard<std::mutex> lock(g_fieldMutex);
  g_fieldReady = false;
}

// Runs from the destructor and at each init, so every pointer is cleared after its release to keep
// a later call from freeing it twice.
void ReedsolvanAlgorithm::release() {
  if (m_matrix && m_impl) m_impl->freeMatrix(m_matrix);
  m_matrix = nullptr;
  delete[] m_erasures;
  m_erasures = nullptr;
  free(m_tempBuf);
  m_tempBuf = nullptr;
}

bool ReedsolvanAlgorithm::init(uint16_t n_, uint16_t m_, uint32_t size) {
  IJerasureImpl* impl = jerasureImpl();
  {
    std::lock_guard<std::mutex> lock(g_fieldMutex);
    if (!g_fieldReady) {
      if (impl->initField(8) != 0) EC_WARN("CErasureCode", "error, init field w=8 failed!\n");
      impl->initField(32); // only some back ends serve w = 32; coding uses w = 8
      g_fieldReady = true;
    }
  }
  n = n_;
  m = m_;
  m_size = size;
  // Must come before m_impl changes: release hands the old matrix to the back end recorded there,
  // which may differ from the new one.
  release();
  m_impl = impl;
  m_matrix = impl->vandermondeMatrix(n, m, 8);
  if (!m_matrix) {
    EC_WARN("CErasureCode", "error, m_matrix is null!\n");
    return false;
  }
  // One more than n + m so that the list always ends with -1, even with every piece marked.
  m_erasures = new (std::nothrow) int[(size_t)n + m + 1];
  if (!m_erasures) {
    EC_WARN("CErasureCode", "error, m_erasures is null!\n");
    return false;
  }
  m_tempBuf = alignedPiece(size, true);
  if (!m_tempBuf) {
    EC_WARN("CErasureCode", "error, m_tempBuf is null!\n");
    return false;
  }
  return true;
}

// Unused data pieces are encoded as zeros, all sharing m_tempBuf, which init zeroed and which is
// only an input here. Every parity piece needs a buffer, whatever its status.
bool ReedsolvanAlgorithm::encode(ErasureBuffer* data, ErasureBuffer* parity) {
  if (!m_matrix || !m_tempBuf) return false;
  char* dataPtrs[256];
  char* codingPtrs[256];
  for (int i = 0; i < n; ++i) {
    dataPtrs[i] = data[i].status == bufferUnused ? m_tempBuf : data[i].buff;
    if (!dataPtrs[i]) {
      EC_WARN("CErasureCode", "error, i = %d!\n", i);
      return false;
    }
  }
  for (int j = 0; j < m; ++j) {
    codingPtrs[j] = parity[j].buff;
    if (!codingPtrs[j]) {
      EC_WARN("CErasureCode", "error, i = %d!\n", n + j);
      return false;
    }
  }
  m_impl->matrixEncode(n, m, 8, m_matrix, dataPtrs, codingPtrs, (int)m_size);
  return true;
}

// Lists the pieces to rebuild in m_erasures, data as 0 to n-1 and parity as n to n+m-1, then lets
// the back end fill them in place. With n = 4 and m = 2, data[1] to repair and parity[1] unused
// give 1, 5, -1, -1, -1, -1, -1. The list is a member, so two decodes on one object must not run
// at once.
bool ReedsolvanAlgorithm::decode(ErasureBuffer* data, ErasureBuffer* parity) {
  if (!m_matrix || !m_erasures) return false;
  char* dataPtrs[256] = {};
  char* codingPtrs[256] = {};
  char* temps[512];
  int tempCount = 0, e = 0;
  auto releaseTemps = [&] {
    for (int t = 0; t < tempCount; ++t) free(temps[t]);
    tempCount = 0;
  };
  for (int i = 0; i < n; ++i) {
    // Unused means the piece is neither supplied nor wanted, so a buffer given with it is refused
    // as a contradiction.
    if (data[i].status == bufferUnused) {
      if (data[i].buff) {
        EC_WARN("CErasureCode", "error, i = %d!\n", i);
        releaseTemps();
        return false;
      }
      // The piece is listed as erased, so the decoder needs somewhere to write it; the result is
      // dropped by releaseTemps. Zeroing is needless because an erased piece is output, not input.
      // Each unused piece thus uses up one of the m erasures the code can bear.
      char* t = alignedPiece(m_size, false);
      if (!t) {
        releaseTemps();
        EC_WARN("CErasureCode", "error, srcData malloc fail!\n");
        return false;
      }
      temps[tempCount++] = t;
      dataPtrs[i] = t;
      m_erasures[e++] = i;
    } else {
      // A piece to keep or rebuild needs the caller's buffer.
      if (!data[i].buff) {
        EC_WARN("CErasureCode", "error, i = %d!\n", i);
        releaseTemps();
        return false;
      }
      dataPtrs[i] = data[i].buff;
      if (data[i].status == bufferRepair) m_erasures[e++] = i;
    }
  }
  for (int j = 0; j < m; ++j) {
    if (parity[j].status == bufferUnused) {
      if (parity[j].buff) {
        EC_WARN("CErasureCode", "error, i = %d!\n", n + j);
        releaseTemps();
        return false;
      }
      char* t = alignedPiece(m_size, false);
      if (!t) {
        releaseTemps();
        EC_WARN("CErasureCode", "error, srcParity malloc fail!\n");
        return false;
      }
      temps[tempCount++] = t;
      codingPtrs[j] = t;
      m_erasures[e++] = n + j;
    } else {
      if (!parity[j].buff) {
        EC_WARN("CErasureCode", "error, i = %d!\n", n + j);
        releaseTemps();
        return false;
      }
      codingPtrs[j] = parity[j].buff;
      if (parity[j].status == bufferRepair) m_erasures[e++] = n + j;
    }
  }
  for (int i = e; i <= n + m; ++i) m_erasures[i] = -1;
  // The 1 after the matrix states that its first parity row is all ones, which holds for this
  // Vandermonde construction and lets Jerasure rebuild a single lost data piece by XOR.
  const int r = m_impl->matrixDecode(n, m, 8, m_matrix, 1, m_erasures, dataPtrs, codingPtrs, (int)m_size);
  releaseTemps();
  if (r == -1) {
    EC_WARN("CErasureCode", "error, jerasure_matrix_decode fail!\n");
    return false;
  }
  return true;
}

// Picks exactly n pieces as a bit mask. leftOut must be a subset of available, since XOR would
// otherwise switch bits on. With n = 4, m = 2, available 111111 and leftOut 000010, five remain
// (111101); bit 5 is dropped and the result is 011101. When failed and leftOut together exceed m,
// out is left untouched; with too few pieces it is 0.
bool ReedsolvanAlgorithm::selectPieces(uint64_t failed, uint64_t available, uint64_t leftOut, uint64_t* out) {
  if (__builtin_popcountll(failed) + __builtin_popcountll(leftOut) > m) return false;
  *out = 0;
  const int have = __builtin_popcountll(available) - __builtin_popcountll(leftOut);
  if (have < n) return false;
  uint64_t r = available ^ leftOut;
  *out = r;
  if (have == n) return true;
  int count = __builtin_popcountll(r);
  // Drops from the highest bit down, so parity goes before data. The bit < 64 test avoids an
  // oversized shift when n + m exceeds the mask's width.
  for (int bit = n + m - 1; bit >= 0 && count > n; --bit) {
    if (bit < 64 && (r >> bit & 1)) {
      r &= ~(1ull << bit);
      --count;
    }
  }
  *out = r;
  return true;
}

// ---- replication ----

bool DuplicateAlgorithm::init(uint16_t n_, uint16_t m_, uint32_t size) {
  if (n_ != 1) {
    EC_WARN("DuplicateAlgorithm", "error, n is not 1!\n");
    return false;
  }
  n = n_;
  m = m_;
  m_size = size;
  return true;
}

bool DuplicateAlgorithm::encode(ErasureBuffer* data, ErasureBuffer* parity) {
  if (!data[0].buff || data[0].status != bufferValid) {
    EC_WARN("DuplicateAlgorithm", "error, data[0] is NULL!\n");
    return false;
  }
  for (int j = 0; j < m; ++j) {
    if (!parity[j].buff) {
      EC_WARN("DuplicateAlgorithm", "error, parity[%d] is NULL!\n", j);
      return false;
    }
    std::memcpy(parity[j].buff, data[0].buff, m_size);
  }
  return true;
}

// All checks come before the first copy, so a failed call leaves the buffers unchanged. Unused
// pieces need no buffer and are skipped.
bool DuplicateAlgorithm::decode(ErasureBuffer* data, ErasureBuffer* parity) {
  if ((data[0].status == bufferValid || data[0].status == bufferRepair) && !data[0].buff) {
    logWarn("DuplicateAlgorithm::%s %d,data need repair but date[0].buff is NULL!\n", __FUNCTION__, __LINE__);
    return false;
  }
  for (int j = 0; j < m; ++j) {
    if (parity[j].status == bufferRepair && !parity[j].buff) {
      logWarn("DuplicateAlgorithm::%s %d,parity[%d] need repaire but parity[%d].buff is NULL!\n", __FUNCTION__,
              __LINE__, j, j);
      return false;
    }
    if (parity[j].status == bufferValid && !parity[j].buff) {
      logWarn("DuplicateAlgorithm::%s %d,parity[%d] is valid but parity[%d].buff is NULL!\n", __FUNCTION__, __LINE__,
              j, j);
      return false;
    }
  }
  const char* source = nullptr;
  if (data[0].status == bufferValid) {
    source = data[0].buff;
  } else {
    // Without valid data, the first valid parity piece serves as the source, as each is a full
    // copy.
    for (int j = 0; j < m && !source; ++j)
      if (parity[j].status == bufferValid) source = parity[j].buff;
    if (!source) {
      logWarn("DuplicateAlgorithm::%s %d  date and parity not valid status!\n", __FUNCTION__, __LINE__);
      return false;
    }
    if (data[0].status == bufferRepair) std::memcpy(data[0].buff, source, m_size);
  }
  // The pointer test skips a copy onto itself when the caller passes the source's buffer for a
  // repair too, as memcpy must not get overlapping ranges.
  for (int j = 0; j < m; ++j)
    if (parity[j].status == bufferRepair && parity[j].buff != source) std::memcpy(parity[j].buff, source, m_size);
  return true;
}

// One copy is enough, so the highest remaining bit is chosen: available 111 with leftOut 100
// leaves 011 and gives 010.
bool DuplicateAlgorithm::selectPieces(uint64_t, uint64_t available, uint64_t leftOut, uint64_t* out) {
  if (__builtin_popcountll(available) - __builtin_popcountll(leftOut) < n) return false;
  const uint64_t r = available ^ leftOut;
  *out = r ? (1ull << (63 - __builtin_clzll(r))) : 0;
  return true;
}

// ---- the front ----

class CErasureCode::Internal {
public:
  ~Internal() { delete algorithm; }
  bool init(uint16_t N, uint16_t M, uint32_t size, uint32_t selector) {
    // Keeps both counts at 255 or less, which the 256-entry pointer arrays and the 512 temporaries
    // (at most 510 used) in Reed-Solomon rely on.
    if (N >= 256 || M >= 256) {
      EC_WARN("CErasureCode", "error, data or parity bigger than 255!\n");
      return false;
    }
    // The selector is only range-checked; the layout alone decides the algorithm.
    if (selector >= 4) {
      EC_WARN("CErasureCode", "algorithm(%d) is larger than maxAlgorithm!\n", (int)selector);
      return false;
    }
    IErasureAlgorithm* chosen = nullptr;
    // The order matters: 1+0 is striping, not replication. After that 1+2 replicates, 4+2 uses
    // Reed-Solomon and 2+3 is refused.
    if (M == 0) {
      EC_WARN("CErasureCode", "M = 0,is stripe not parity!\n");
      chosen = new StripeNotAlgorithm;
    } else if (N == 1) {
      chosen = new DuplicateAlgorithm;
    } else if (N < M) {
      EC_WARN("CErasureCode", "M < N,is error!\n");
      return false;
    } else {
      chosen = new ReedsolvanAlgorithm;
    }
    // Reached only once the layout is accepted, so a refused one leaves the earlier algorithm in
    // place. Pointers obtained from algorithm() before this are no longer valid.
    delete algorithm;
    algorithm = chosen;
    return algorithm->init(N, M, size);
  }
  IErasureAlgorithm* algorithm = nullptr;
};

CErasureCode::CErasureCode() : m_internal(new Internal) {}
CErasureCode::~CErasureCode() { delete m_internal; }

bool CErasureCode::init(uint16_t dataNum, uint16_t parityNum, uint32_t pieceSize, uint32_t algorithm) {
  return m_internal->init(dataNum, parityNum, pieceSize, algorithm);
}

bool CErasureCode::encode(ErasureBuffer* data, ErasureBuffer* parity) {
  KELM_ASSERT(m_internal->algorithm != nullptr);
  return m_internal->algorithm->encode(data, parity);
}

bool CErasureCode::decode(ErasureBuffer* data, ErasureBuffer* parity) {
  KELM_ASSERT(m_internal->algorithm != nullptr);
  return m_internal->algorithm->decode(data, parity);
}

IErasureAlgorithm* CErasureCode::algorithm() const { return m_internal->algorithm; }

} // namespace Kelm
} // namespace Orvex
