// Request and reply texts handed out by the builders: taken over and freed by the tests.
#ifndef STREAMAPP_TESTS_OWNEDTEXT_H
#define STREAMAPP_TESTS_OWNEDTEXT_H

#include <memory>
#include <string>

namespace StreamAppTest {

struct TextFreer {
  void operator()(char* p) const { delete[] p; }
};
typedef std::unique_ptr<char, TextFreer> OwnedText;

// The text, or "(null)" when none was built.
inline std::string takeText(char* text) {
  OwnedText owned(text);
  return text ? std::string(text) : std::string("(null)");
}

} // namespace StreamAppTest

#endif
