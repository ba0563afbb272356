#ifndef ORVEX_KELM_ERASURECODE_H
#define ORVEX_KELM_ERASURECODE_H

#include <cstdint>

namespace Orvex {
namespace Kelm {

enum ErasureBufferStatus { bufferValid = 1, bufferRepair = 2, bufferUnused = 3 };

// One piece as encode and decode see it; callers pass one array of data and one of parity.
struct ErasureBuffer {
  char* buff;
  int32_t status;
};

// The Reed-Solomon arithmetic; one process-wide instance is chosen at start-up.
class IJerasureImpl {
public:
  virtual ~IJerasureImpl() {}
  virtual int initField(int w) = 0;
  virtual int* vandermondeMatrix(int n, int m, int w) = 0;
  virtual void matrixEncode(int n, int m, int w, int* matrix, char** data, char** coding, int size) = 0;
  virtual int matrixDecode(int n, int m, int w, int* matrix, int rowKOnes, int* erasures, char** data,
                           char** coding, int size) = 0;
  virtual void freeMatrix(int* matrix) = 0;
};

// Over the Jerasure library.
class JerasureImpl_nosse : public IJerasureImpl {
public:
  int initField(int w) override;
  int* vandermondeMatrix(int n, int m, int w) override;
  void matrixEncode(int n, int m, int w, int* matrix, char** data, char** coding, int size) override;
  int matrixDecode(int n, int m, int w, int* matrix, int rowKOnes, int* erasures, char** data, char** coding,
                   int size) override;
  void freeMatrix(int* matrix) override;
  static JerasureImpl_nosse& instance();
};

// Over the processor-optimised helper.
class JerasureImpl_sse : public IJerasureImpl {
public:
  int initField(int w) override;
  int* vandermondeMatrix(int n, int m, int w) override;
  void matrixEncode(int n, int m, int w, int* matrix, char** data, char** coding, int size) override;
  int matrixDecode(int n, int m, int w, int* matrix, int rowKOnes, int* erasures, char** data, char** coding,
                   int size) override;
  void freeMatrix(int* matrix) override;
  static JerasureImpl_sse& instance();
};

// Start-up choice of the back end from the processor check (runs once; later calls only return
// the choice). Returns the selected version name, "2.0" (helper) or "1.2" (Jerasure).
const char* chooseErasureBackend();
// The chosen back end; chooses on first use when start-up has not.
IJerasureImpl* jerasureImpl();
// Test aid: puts in a back end of the test's own (null: choose again from the processor).
void setJerasureImpl(IJerasureImpl* impl);

class IErasureAlgorithm {
public:
  virtual ~IErasureAlgorithm() {}
  virtual bool init(uint16_t n, uint16_t m, uint32_t size) = 0;
  virtual bool encode(ErasureBuffer* data, ErasureBuffer* parity) = 0;
  virtual bool decode(ErasureBuffer* data, ErasureBuffer* parity) = 0;
  virtual bool selectPieces(uint64_t failed, uint64_t available, uint64_t leftOut, uint64_t* out) = 0;
};

class ReedsolvanAlgorithm : public IErasureAlgorithm {
public:
  ReedsolvanAlgorithm();
  ~ReedsolvanAlgorithm() override;
  bool init(uint16_t n, uint16_t m, uint32_t size) override;
  bool encode(ErasureBuffer* data, ErasureBuffer* parity) override;
  bool decode(ErasureBuffer* data, ErasureBuffer* parity) override;
  bool selectPieces(uint64_t failed, uint64_t available, uint64_t leftOut, uint64_t* out) override;
  // Test aid: forget that the field tables were set up.
  static void resetFieldForTest();

private:
  void release();
  uint16_t n = 0, m = 0;
  int* m_matrix = nullptr;
  int* m_erasures = nullptr;
  char* m_tempBuf = nullptr;
  uint32_t m_size = 0;
  IJerasureImpl* m_impl = nullptr; // the back end the matrix came from
};

class DuplicateAlgorithm : public IErasureAlgorithm {
public:
  bool init(uint16_t n, uint16_t m, uint32_t size) override;
  bool encode(ErasureBuffer* data, ErasureBuffer* parity) override;
  bool decode(ErasureBuffer* data, ErasureBuffer* parity) override;
  bool selectPieces(uint64_t failed, uint64_t available, uint64_t leftOut, uint64_t* out) override;

private:
  uint16_t n = 1, m = 0;
  uint32_t m_size = 0;
};

class StripeNotAlgorithm : public IErasureAlgorithm {
public:
  bool init(uint16_t, uint16_t, uint32_t) override { return true; }
  bool encode(ErasureBuffer*, ErasureBuffer*) override { return true; }
  bool decode(ErasureBuffer*, ErasureBuffer*) override { return true; }
  bool selectPieces(uint64_t, uint64_t, uint64_t, uint64_t*) override { return true; }
};

// The front an object owns: picks the algorithm from the layout and forwards to it.
class CErasureCode {
public:
  CErasureCode();
  ~CErasureCode();
  CErasureCode(const CErasureCode&) = delete;
  CErasureCode& operator=(const CErasureCode&) = delete;

  bool init(uint16_t dataNum, uint16_t parityNum, uint32_t pieceSize, uint32_t algorithm);
  bool encode(ErasureBuffer* data, ErasureBuffer* parity);
  bool decode(ErasureBuffer* data, ErasureBuffer* parity);
  // The algorithm in use (null before a successful init); for tests and the object's read path.
  IErasureAlgorithm* algorithm() const;

  class Internal;

private:
  Internal* m_internal;
};

} // namespace Kelm
} // namespace Orvex

#endif
