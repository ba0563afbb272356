// A main program of libstowen.so that starts the library and ends: what it prints on standard
// output is the library's own log.
#include "Kelm/Kelm.h"

int main() {
  Orvex::Kelm::CKelmFileSystem* fs = new Orvex::Kelm::CKelmFileSystem();
  delete fs;
  return 0; // the network pool is torn down at exit, with its lines
}
