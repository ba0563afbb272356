/*
 * Implements the library's string in three layers. AllocatorStringStorage keeps long text in one
 * exactly sized heap block, SmallStringOpt keeps short text inside the object and moves to the
 * heap layer once the text outgrows it, and flex_string puts the standard string interface on top.
 * Most edits end up in the append, resize or swap of the lower layers, while insert, erase and
 * replace build a new string and swap it in. Both forms keep a terminator behind the text, so
 * c_str() needs no work. Growth reserves no extra room, so code that appends repeatedly should
 * reserve first.
 */
#ifndef ORVEX_INFRA_STRING_H
#define ORVEX_INFRA_STRING_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Orvex {
namespace Infra {

// Heap storage of a string: one pointer to a block laid out as
//   end pointer | end-of-capacity pointer | characters | 4 spare bytes (room for the terminator).
// Capacity is exactly what was asked for; capacity 0 is one shared static block that no string
// operation writes or frees.
template <typename E, class A = std::allocator<E> >
class AllocatorStringStorage {
  // Header in front of the characters. pEnd_ points at the terminator, so size is pEnd_ minus the
  // first character. pEndOfMem_ marks the end of the usable capacity; at full capacity the
  // terminator lies there, in the spare bytes.
  struct Data {
    E* pEnd_;
    E* pEndOfMem_;
  };
  // Has the same layout as a heap block, so chars() on its head lands on chars. Both head pointers
  // refer to that array, which makes size and capacity 0 and lets the read paths work without a
  // null check.
  struct EmptyBlock {
    Data head;
    E chars[4];
  };
  static_assert(sizeof(E) <= 4, "the spare bytes hold one terminator");
  // Blocks are requested as raw bytes, since header and characters share one allocation. Allocator
  // objects are default-constructed where needed and a passed one is not kept, so allocators of
  // type A must be interchangeable.
  typedef typename std::allocator_traits<A>::template rebind_alloc<char> ByteAlloc;

public:
  typedef E value_type;
  typedef E* iterator;
  typedef const E* const_iterator;
  typedef A allocator_type;
  typedef std::size_t size_type;

  AllocatorStringStorage() noexcept : pData_(empty()) {}
  explicit AllocatorStringStorage(const A&) noexcept : pData_(empty()) {}
  // The copy is sized by the source's text and not by its capacity. Spare room reserved in the
  // source is therefore not carried over.
  AllocatorStringStorage(const AllocatorStringStorage& rhs) : pData_(empty()) {
    init(rhs.size());
    append(rhs.begin(), rhs.end());
  }
  AllocatorStringStorage(const E* s, size_type len, const A& = A()) : pData_(empty()) {
    init(len);
    append(s, s + len);
  }
  AllocatorStringStorage(size_type len, E c, const A& = A()) : pData_(empty()) {
    init(len);
    resize(len, c);
  }
  // Copies first and then swaps. If the allocation throws, this object still has its old text;
  // otherwise the temporary frees the old block.
  AllocatorStringStorage& operator=(const AllocatorStringStorage& rhs) {
    AllocatorStringStorage(rhs).swap(*this);
    return *this;
  }
  ~AllocatorStringStorage() { release(pData_); }

  iterator begin() noexcept { return chars(pData_); }
  const_iterator begin() const noexcept { return chars(pData_); }
  iterator end() noexcept { return pData_->pEnd_; }
  const_iterator end() const noexcept { return pData_->pEnd_; }
  size_type size() const noexcept { return static_cast<size_type>(end() - begin()); }
  size_type capacity() const noexcept { return static_cast<size_type>(pData_->pEndOfMem_ - begin()); }
  // The limit leaves room for the header and the 4 spare bytes within half the range of size_type,
  // so blockBytes() cannot overflow for a capacity that passed the check in allocate().
  size_type max_size() const noexcept { return (static_cast<size_type>(-1) / 2 - sizeof(Data) - 4) / sizeof(E); }
  bool sharesEmptyBlock() const noexcept { return pData_ == empty(); }

  // Only ever grows. The new block is filled before the old one is released, so a throwing
  // allocation leaves the string as it was. Afterwards pointers and iterators into the old block
  // are dead.
  void reserve(size_type res_arg) {
    if (res_arg <= capacity()) {
      return;
    }
    Data* fresh = allocate(res_arg);
    const size_type n = size();
    if (n) {
      std::memcpy(chars(fresh), begin(), n * sizeof(E));
    }
    fresh->pEnd_ = chars(fresh) + n;
    *fresh->pEnd_ = E();
    release(pData_);
    pData_ = fresh;
  }

  // The range [b, e) must not lie in this block when growth is needed, because reserve() frees the
  // block before the copy. SmallStringOpt::append takes care of that case before it calls here.
  void append(const E* b, const E* e) {
    const size_type n = static_cast<size_type>(e - b);
    // Besides saving work, this return keeps the terminator write below away from the shared empty
    // block, and it lets a null range through.
    if (n == 0) {
      return;
    }
    const size_type sz = size();
    if (capacity() < sz + n) {
      // Callers re-point a source inside the string before growing it.
      assert(!(le(begin(), b) && le(b, end())));
      reserve(sz + n);
    }
    std::memmove(end(), b, n * sizeof(E));
    pData_->pEnd_ += n;
    *pData_->pEnd_ = E();
  }

  // Shrinking only moves the end and keeps the block. When growing, end() and begin() are read
  // after reserve(), which may have replaced the block, and the fill runs from the old end up to
  // the new one.
  void resize(size_type n, E c) {
    const size_type sz = size();
    if (n > sz) {
      reserve(n);
      std::fill(end(), begin() + n, c);
    }
    // An unchanged size must not write: with n and sz both 0 the string may be on the shared empty
    // block.
    if (n != sz) {
      pData_->pEnd_ = begin() + n;
      *pData_->pEnd_ = E();
    }
  }

  void swap(AllocatorStringStorage& rhs) noexcept { std::swap(pData_, rhs.pData_); }
  const E* c_str() const noexcept { return begin(); }
  const E* data() const noexcept { return begin(); }
  A get_allocator() const { return A(); }

private:
  // Uses std::less because the built-in < gives no dependable order for pointers into different
  // arrays.
  static bool le(const E* a, const E* b) { return !std::less<const E*>()(b, a); }
  static E* chars(Data* d) noexcept { return reinterpret_cast<E*>(d + 1); }
  static const E* chars(const Data* d) noexcept { return reinterpret_cast<const E*>(d + 1); }
  static Data* empty() noexcept { return &emptyBlock_.head; }
  // Header, characters and spare bytes. With 8-byte pointers and char, capacity 40 takes 16 + 40 +
  // 4 = 60 bytes.
  static std::size_t blockBytes(size_type cap) { return sizeof(Data) + cap * sizeof(E) + 4; }

  void init(size_type cap) { pData_ = allocate(cap); }

  // Returns a block with size 0 and its terminator set; the caller appends the text. Capacity 0
  // allocates nothing and yields the shared block, which release() recognises by its address.
  Data* allocate(size_type cap) {
    if (cap == 0) {
      return empty();
    }
    if (cap > max_size()) {
      throw std::length_error("flex_string");
    }
    ByteAlloc alloc;
    Data* d = reinterpret_cast<Data*>(alloc.allocate(blockBytes(cap)));
    d->pEnd_ = chars(d);
    d->pEndOfMem_ = chars(d) + cap;
    *d->pEnd_ = E();
    return d;
  }

  static void release(Data* d) noexcept {
    if (d == empty()) {
      return;
    }
    ByteAlloc alloc;
    // The byte count given back has to equal the one allocated. It is recomputed from pEndOfMem_,
    // so that pointer must stay unchanged for the life of the block.
    alloc.deallocate(reinterpret_cast<char*>(d), blockBytes(static_cast<size_type>(d->pEndOfMem_ - chars(d))));
  }

  static EmptyBlock emptyBlock_;
  Data* pData_;
};

// The head is initialised with addresses inside the block itself, and the zeroed characters supply
// the terminator of an empty string.
template <typename E, class A>
typename AllocatorStringStorage<E, A>::EmptyBlock AllocatorStringStorage<E, A>::emptyBlock_ = {
    {AllocatorStringStorage<E, A>::emptyBlock_.chars, AllocatorStringStorage<E, A>::emptyBlock_.chars}, {}};

// Small-buffer front of a storage: up to maxSmallString characters live inside the object.
// The object is maxSmallString + 1 characters. Small form: the last one holds
// maxSmallString - size (so a full small string ends in 0, its own terminator). Heap form: the last
// one holds maxSmallString + 1 and the object's first word is the heap storage.
template <class Storage, unsigned threshold, typename Align = typename Storage::value_type*>
class SmallStringOpt {
public:
  typedef typename Storage::value_type value_type;
  typedef value_type E;
  typedef typename Storage::size_type size_type;
  typedef typename Storage::allocator_type allocator_type;
  typedef E* iterator;
  typedef const E* const_iterator;

  static constexpr size_type maxSmallString = threshold;
  // Marks the heap form in the last character. It is one more than the largest free count, so no
  // small string can produce it. With the default threshold of 31 the counts run from 0 to 31 and
  // the mark is 32.
  static constexpr unsigned magic = threshold + 1;

private:
  static_assert(sizeof(Storage) <= threshold * sizeof(E), "heap storage must fit in the buffer");
  // Keeps the mark, at most 127, representable in a signed char.
  static_assert(threshold < 127, "the size byte holds the free count");
  // align_ and raw_ make the character buffer suitably aligned and large enough for the storage
  // object that the heap form places at its start. The last character lies outside that object, as
  // the first assertion above ensures.
  union {
    E buf_[threshold + 1];
    Align align_;
    alignas(Storage) unsigned char raw_[sizeof(Storage)];
  };

  // Valid only in the heap form; in the small form the same bytes are text.
  Storage& GetStorage() noexcept { return *reinterpret_cast<Storage*>(buf_); }
  const Storage& GetStorage() const noexcept { return *reinterpret_cast<const Storage*>(buf_); }

  unsigned lastChar() const noexcept {
    return static_cast<unsigned>(static_cast<typename std::make_unsigned<E>::type>(buf_[maxSmallString]));
  }
  bool Small() const noexcept { return lastChar() != magic; }

  // For n equal to maxSmallString both writes hit the same character, and both write 0. Otherwise
  // they are separate: with threshold 31, "abc" stores 28 in the last character and the terminator
  // at index 3.
  void setSmallSize(size_type n) noexcept {
    buf_[maxSmallString] = static_cast<E>(maxSmallString - n);
    buf_[n] = E();
  }

  // Takes over a storage object's block (the object is left owning nothing).
  void adopt(Storage& s) noexcept {
    // This overwrites the first bytes of the buffer, so a caller going from small to heap must
    // have copied its text into s beforehand. An old heap storage here would be lost without being
    // freed, so the object must be small or not yet initialised.
    new (buf_) Storage();
    GetStorage().swap(s);
    buf_[maxSmallString] = static_cast<E>(magic);
  }

public:
  // Sets just the free count and the first terminator and allocates nothing; the characters
  // between stay uninitialised.
  SmallStringOpt(const allocator_type& = allocator_type()) noexcept { setSmallSize(0); }

  SmallStringOpt(const SmallStringOpt& s) {
    if (s.Small()) {
      // Copies the whole buffer, including the free count in the last character, so size and
      // terminator come along.
      std::memcpy(buf_, s.buf_, sizeof(buf_));
    } else {
      // A heap source gives a heap copy even when its text would fit the small form, for example
      // "abc" after reserve(100). The copy's capacity is then 3.
      Storage copy(s.GetStorage());
      adopt(copy);
    }
  }

  // The form depends on the length alone: up to maxSmallString characters are copied into the
  // object, longer text gets a heap block of exactly len. A null s is accepted when len is 0.
  SmallStringOpt(const E* s, size_type len, const allocator_type& a = allocator_type()) {
    if (len <= maxSmallString) {
      if (len) {
        std::memcpy(buf_, s, len * sizeof(E));
      }
      setSmallSize(len);
    } else {
      Storage block(s, len, a);
      adopt(block);
    }
  }

  SmallStringOpt(size_type len, E c, const allocator_type& a = allocator_type()) {
    if (len <= maxSmallString) {
      std::fill(buf_, buf_ + len, c);
      setSmallSize(len);
    } else {
      Storage block(len, c, a);
      adopt(block);
    }
  }

  SmallStringOpt& operator=(const SmallStringOpt& rhs) {
    if (this != &rhs) {
      SmallStringOpt(rhs).swap(*this);
    }
    return *this;
  }

  ~SmallStringOpt() {
    // A small string has no storage object in its buffer, so only the heap form may run the
    // storage's destructor.
    if (!Small()) {
      GetStorage().~Storage();
    }
  }

  // In the small form the pointer leads into the object itself. Swapping or moving the string, or
  // a change of form, therefore invalidates iterators and c_str() pointers.
  iterator begin() noexcept { return Small() ? buf_ : GetStorage().begin(); }
  const_iterator begin() const noexcept { return Small() ? buf_ : GetStorage().begin(); }
  iterator end() noexcept { return begin() + size(); }
  const_iterator end() const noexcept { return begin() + size(); }

  size_type size() const noexcept {
    // A last character above the free-count range that is not the heap mark means that something
    // overwrote the buffer.
    assert(!Small() || maxSmallString >= lastChar());
    return Small() ? maxSmallString - lastChar() : GetStorage().size();
  }
  // The temporary storage sits on the shared empty block, so asking for the limit allocates
  // nothing.
  size_type max_size() const noexcept { return Storage().max_size(); }
  size_type capacity() const noexcept { return Small() ? maxSmallString : GetStorage().capacity(); }
  bool isSmall() const noexcept { return Small(); }

  // Never shrinks. With the default threshold, reserve(31) on a small string does nothing, while
  // reserve(32) moves it to the heap whatever its current length is.
  void reserve(size_type res_arg) {
    if (Small()) {
      if (res_arg <= maxSmallString) {
        return;
      }
      Storage block;
      block.reserve(res_arg);
      // The text has to reach the block before adopt(), which writes a storage object over the
      // start of the buffer.
      block.append(buf_, buf_ + size());
      adopt(block);
    } else {
      GetStorage().reserve(res_arg);
    }
    assert(capacity() >= res_arg);
  }

  void append(const E* b, const E* e) {
    size_type n = static_cast<size_type>(e - b);
    if (n == 0) {
      return;
    }
    // Example: doubling a 20-character string with append(s.data(), 20) has offset 0. reserve(40)
    // moves the text to the heap, so b is recomputed from the new begin() and no longer points
    // into the overwritten buffer.
    if (!std::less<const E*>()(b, begin()) && !std::less<const E*>()(end(), b)) {
      // The source is our own text: grow first, then read it from where it moved.
      const size_type offset = static_cast<size_type>(b - begin());
      reserve(size() + n);
      b = begin() + offset;
      e = b + n;
    }
    if (Small()) {
      const size_type sz = size();
      if (sz + n <= maxSmallString) {
        std::memmove(buf_ + sz, b, n * sizeof(E));
        setSmallSize(sz + n);
      } else {
        Storage block;
        // Reserving the full length at once means the two appends below cause no second
        // allocation.
        block.reserve(sz + n);
        block.append(buf_, buf_ + sz);
        block.append(b, e);
        adopt(block);
      }
    } else {
      GetStorage().append(b, e);
    }
  }

  void resize(size_type n, E c) {
    if (Small()) {
      const size_type sz = size();
      if (n <= maxSmallString) {
        if (n > sz) {
          std::fill(buf_ + sz, buf_ + n, c);
        }
        setSmallSize(n);
      } else {
        Storage block;
        block.reserve(n);
        block.append(buf_, buf_ + sz);
        block.resize(n, c);
        adopt(block);
      }
    } else if (n > maxSmallString) {
      GetStorage().resize(n, c);
    } else {
      // Back to the small form; a heap string with spare capacity may also grow into it here.
      const size_type sz = size();
      // Takes at most 31 characters with the default threshold, so it comes out small. After the
      // swap below it holds the old heap block and frees it at the end of the scope. Shrinking
      // this far therefore gives up reserved capacity and invalidates pointers into the block.
      SmallStringOpt small(GetStorage().data(), std::min(n, sz));
      if (n > sz) {
        small.resize(n, c);
      }
      small.swap(*this);
    }
  }

  // Both forms are plain bytes (the heap form is one pointer), so exchanging the buffers exchanges
  // the strings.
  void swap(SmallStringOpt& rhs) noexcept {
    unsigned char tmp[sizeof(buf_)];
    std::memcpy(tmp, buf_, sizeof(buf_));
    std::memcpy(buf_, rhs.buf_, sizeof(buf_));
    std::memcpy(rhs.buf_, tmp, sizeof(buf_));
  }

  const E* c_str() const noexcept { return Small() ? buf_ : GetStorage().c_str(); }
  const E* data() const noexcept { return c_str(); }
  allocator_type get_allocator() const { return allocator_type(); }
};

template <typename E, class T = std::char_traits<E>, class A = std::allocator<E>,
          class Storage = SmallStringOpt<AllocatorStringStorage<E, A>, 31, E*> >
class flex_string;

// The library's string: the operations of a standard string over a small-buffer storage.
template <typename E, class T, class A, class Storage>
class flex_string : private Storage {
public:
  typedef T traits_type;
  typedef typename T::char_type value_type;
  typedef A allocator_type;
  typedef std::size_t size_type;
  typedef std::ptrdiff_t difference_type;
  typedef E& reference;
  typedef const E& const_reference;
  typedef E* pointer;
  typedef const E* const_pointer;
  typedef E* iterator;
  typedef const E* const_iterator;
  typedef std::reverse_iterator<iterator> reverse_iterator;
  typedef std::reverse_iterator<const_iterator> const_reverse_iterator;

  // Serves as the "not found" result, as a count meaning "to the end" because clip() cuts it down,
  // and as the start of backward searches, where it is limited to the last possible position.
  static const size_type npos = static_cast<size_type>(-1);

  explicit flex_string(const A& a = A()) : Storage(a) {}
  flex_string(const flex_string& str) : Storage(str) {}
  // Swapping with a fresh small string allocates nothing and leaves the source as a valid empty
  // string.
  flex_string(flex_string&& str) noexcept : Storage() { Storage::swap(str); }
  // A pos beyond the end throws std::out_of_range, and a pos equal to the size gives an empty
  // string. n is cut at the end of str: for size 5, pos 2 and n npos it becomes 3.
  flex_string(const flex_string& str, size_type pos, size_type n = npos, const A& a = A())
      : Storage(str.data() + checkPos(pos, str.size()), clip(pos, n, str.size()), a) {}
  // s must not be null, since its length is found by reading up to the terminator. Text with
  // embedded zeros needs the overload with a length.
  flex_string(const value_type* s, const A& a = A()) : Storage(s, T::length(s), a) {}
  flex_string(const value_type* s, size_type n, const A& a = A()) : Storage(s, n, a) {}
  flex_string(size_type n, value_type c, const A& a = A()) : Storage(n, c, a) {}
  // Takes a pointer range. The constraint limits it to pointer types, so two arguments of one
  // integer type still go to the count-and-character constructor.
  template <class P, class = typename std::enable_if<std::is_convertible<P, const value_type*>::value &&
                                                      std::is_pointer<P>::value>::type>
  flex_string(P b, P e, const A& a = A()) : Storage(b, static_cast<size_type>(e - b), a) {}
  explicit flex_string(const std::basic_string<E, T>& s, const A& a = A()) : Storage(s.data(), s.size(), a) {}

  flex_string& operator=(const flex_string& str) {
    if (this != &str) {
      Storage::operator=(str);
    }
    return *this;
  }
  flex_string& operator=(flex_string&& str) noexcept {
    if (this != &str) {
      // The temporary takes the source's text first, so the source ends up empty; it then receives
      // this string's old text and frees it. A single direct swap would leave the old text in the
      // source.
      flex_string tmp;
      tmp.Storage::swap(str);
      Storage::swap(tmp);
    }
    return *this;
  }
  flex_string& operator=(const value_type* s) { return assign(s); }
  flex_string& operator=(value_type c) { return assign(1, c); }

  iterator begin() { return Storage::begin(); }
  const_iterator begin() const { return Storage::begin(); }
  iterator end() { return Storage::end(); }
  const_iterator end() const { return Storage::end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  size_type size() const { return Storage::size(); }
  size_type length() const { return size(); }
  size_type max_size() const { return Storage::max_size(); }
  size_type capacity() const { return Storage::capacity(); }
  bool empty() const { return size() == 0; }
  void resize(size_type n, value_type c) { Storage::resize(n, c); }
  void resize(size_type n) { Storage::resize(n, value_type()); }
  // The default of 0 has no effect, as reserving never reduces the capacity.
  void reserve(size_type res_arg = 0) {
    if (res_arg > max_size()) {
      throw std::length_error("flex_string::reserve");
    }
    Storage::reserve(res_arg);
  }
  // Goes through the shrink path, so a heap string returns to the small form and loses its
  // reservation. Call reserve() after clear() when refilling.
  void clear() { resize(0); }

  // Unchecked. Reading at pos equal to size() yields the terminator, in both forms.
  const_reference operator[](size_type pos) const { return *(begin() + pos); }
  reference operator[](size_type pos) { return *(begin() + pos); }
  const_reference at(size_type n) const {
    if (n >= size()) {
      throw std::out_of_range("flex_string::at");
    }
    return (*this)[n];
  }
  reference at(size_type n) {
    if (n >= size()) {
      throw std::out_of_range("flex_string::at");
    }
    return (*this)[n];
  }
  reference front() { return *begin(); }
  const_reference front() const { return *begin(); }
  // The string must not be empty, as end() - 1 would lie before its first character. The same
  // holds for pop_back(), where size() - 1 would wrap round.
  reference back() { return *(end() - 1); }
  const_reference back() const { return *(end() - 1); }

  flex_string& operator+=(const flex_string& str) { return append(str); }
  flex_string& operator+=(const value_type* s) { return append(s); }
  flex_string& operator+=(value_type c) {
    push_back(c);
    return *this;
  }

  flex_string& append(const flex_string& str) { return append(str.data(), str.size()); }
  flex_string& append(const flex_string& str, size_type pos, size_type n) {
    checkPos(pos, str.size());
    return append(str.data() + pos, clip(pos, n, str.size()));
  }
  flex_string& append(const value_type* s, size_type n) {
    Storage::append(s, s + n);
    return *this;
  }
  flex_string& append(const value_type* s) { return append(s, T::length(s)); }
  flex_string& append(size_type n, value_type c) {
    resize(size() + n, c);
    return *this;
  }
  template <class P>
  typename std::enable_if<std::is_convertible<P, const value_type*>::value && std::is_pointer<P>::value,
                          flex_string&>::type
  append(P b, P e) {
    Storage::append(b, e);
    return *this;
  }
  // c arrives by value, so pushing one of the string's own characters works even when the append
  // reallocates.
  void push_back(value_type c) { append(&c, 1); }
  void pop_back() { resize(size() - 1); }

  flex_string& assign(const flex_string& str) {
    if (&str != this) {
      assign(str.data(), str.size());
    }
    return *this;
  }
  flex_string& assign(const flex_string& str, size_type pos, size_type n) {
    checkPos(pos, str.size());
    return assign(str.data() + pos, clip(pos, n, str.size()));
  }
  // Moves what fits over the present text (the source may lie inside it) and appends the rest.
  flex_string& assign(const value_type* s, size_type n) {
    const size_type sz = size();
    // Example: on "abcdef", assign(data() + 2, 3) moves "cde" to the front and then cuts the size
    // to 3. The move has to come before resize(), which may release the block that s points into.
    if (n <= sz) {
      if (n) {
        T::move(begin(), s, n);
      }
      resize(n);
    } else {
      if (sz) {
        T::move(begin(), s, sz);
      }
      // Reached only for a source longer than the present text. For size 3 and n 5, three
      // characters were overwritten above and the last two are appended here.
      Storage::append(s + sz, s + n);
    }
    return *this;
  }
  flex_string& assign(const value_type* s) { return assign(s, T::length(s)); }
  flex_string& assign(size_type n, value_type c) {
    resize(0);
    return append(n, c);
  }
  template <class P>
  typename std::enable_if<std::is_convertible<P, const value_type*>::value && std::is_pointer<P>::value,
                          flex_string&>::type
  assign(P b, P e) {
    return assign(static_cast<const value_type*>(b), static_cast<size_type>(e - b));
  }

  flex_string& insert(size_type pos, const flex_string& str) { return replace(pos, 0, str.data(), str.size()); }
  flex_string& insert(size_type pos, const value_type* s, size_type n) { return replace(pos, 0, s, n); }
  flex_string& insert(size_type pos, const value_type* s) { return replace(pos, 0, s, T::length(s)); }
  flex_string& insert(size_type pos, size_type n, value_type c) { return replace(pos, 0, flex_string(n, c)); }
  iterator insert(const_iterator p, value_type c) {
    // The position is saved as an index because replace() swaps in a different buffer, after which
    // p is no longer valid. The iterator forms of erase do the same.
    const size_type pos = static_cast<size_type>(p - begin());
    replace(pos, 0, &c, 1);
    return begin() + pos;
  }

  // The null source is never read, because appending a length of 0 returns at once. Without
  // arguments the whole text is removed.
  flex_string& erase(size_type pos = 0, size_type n = npos) { return replace(pos, n, nullptr, 0); }
  iterator erase(const_iterator p) {
    const size_type pos = static_cast<size_type>(p - begin());
    erase(pos, 1);
    return begin() + pos;
  }
  iterator erase(const_iterator first, const_iterator last) {
    const size_type pos = static_cast<size_type>(first - begin());
    erase(pos, static_cast<size_type>(last - first));
    return begin() + pos;
  }

  flex_string& replace(size_type pos, size_type n1, const flex_string& str) {
    return replace(pos, n1, str.data(), str.size());
  }
  flex_string& replace(size_type pos, size_type n1, const value_type* s) {
    return replace(pos, n1, s, T::length(s));
  }
  // Built in a fresh string, so a source inside this string is read before anything changes.
  flex_string& replace(size_type pos, size_type n1, const value_type* s, size_type n2) {
    // Example: replacing 3 characters at position 2 of "abcdef" with "XY" reserves 6 - 3 + 2 = 5
    // and joins "ab", "XY" and "f". The old text stays in place until the swap, so an exception
    // changes nothing. Earlier iterators are invalid afterwards, even when the length is the same.
    const size_type sz = size();
    checkPos(pos, sz);
    n1 = clip(pos, n1, sz);
    flex_string out;
    out.reserve(sz - n1 + n2);
    out.append(data(), pos);
    out.append(s, n2);
    out.append(data() + pos + n1, sz - pos - n1);
    swap(out);
    return *this;
  }

  // Writes no terminator; the return value tells how many characters were copied, which is fewer
  // than n when the text ends first.
  size_type copy(value_type* s, size_type n, size_type pos = 0) const {
    checkPos(pos, size());
    n = clip(pos, n, size());
    if (n) {
      T::copy(s, data() + pos, n);
    }
    return n;
  }

  void swap(flex_string& rhs) noexcept { Storage::swap(rhs); }

  const value_type* c_str() const { return Storage::c_str(); }
  const value_type* data() const { return Storage::data(); }
  allocator_type get_allocator() const { return A(); }
  std::basic_string<E, T> str() const { return std::basic_string<E, T>(data(), size()); }

  size_type find(const value_type* s, size_type pos, size_type n) const {
    const size_type sz = size();
    // Testing n > sz first keeps sz - n from wrapping. An empty pattern matches at pos as long as
    // pos is not beyond the end: in "hello", 5 gives 5 and 6 gives npos.
    if (n > sz || pos > sz - n) {
      return npos;
    }
    if (n == 0) {
      return pos;
    }
    for (size_type i = pos; i + n <= sz; ++i) {
      if (T::eq(data()[i], s[0]) && T::compare(data() + i, s, n) == 0) {
        return i;
      }
    }
    return npos;
  }
  size_type find(const flex_string& str, size_type pos = 0) const { return find(str.data(), pos, str.size()); }
  size_type find(const value_type* s, size_type pos = 0) const { return find(s, pos, T::length(s)); }
  size_type find(value_type c, size_type pos = 0) const { return find(&c, pos, 1); }

  size_type rfind(const value_type* s, size_type pos, size_type n) const {
    const size_type sz = size();
    if (n > sz) {
      return npos;
    }
    // pos limits where a match may start, not where it ends. In "abcabc", searching for "bc"
    // starts at 6 - 2 = 4 and matches there; with pos 3 it walks down to 1.
    size_type i = std::min(pos, sz - n);
    for (;;) {
      if (T::compare(data() + i, s, n) == 0) {
        return i;
      }
      // Tested before the decrement, because the unsigned index would wrap below 0. The two
      // backward set searches end the same way.
      if (i == 0) {
        return npos;
      }
      --i;
    }
  }
  size_type rfind(const flex_string& str, size_type pos = npos) const { return rfind(str.data(), pos, str.size()); }
  size_type rfind(const value_type* s, size_type pos = npos) const { return rfind(s, pos, T::length(s)); }
  size_type rfind(value_type c, size_type pos = npos) const { return rfind(&c, pos, 1); }

  // s is a set of n characters and not a pattern: the first position holding one of them is
  // returned. With an empty set the result is npos.
  size_type find_first_of(const value_type* s, size_type pos, size_type n) const {
    for (size_type i = pos; i < size(); ++i) {
      if (T::find(s, n, data()[i])) {
        return i;
      }
    }
    return npos;
  }
  size_type find_first_of(const flex_string& str, size_type pos = 0) const {
    return find_first_of(str.data(), pos, str.size());
  }
  size_type find_first_of(const value_type* s, size_type pos = 0) const { return find_first_of(s, pos, T::length(s)); }
  size_type find_first_of(value_type c, size_type pos = 0) const { return find(c, pos); }

  size_type find_last_of(const value_type* s, size_type pos, size_type n) const {
    // Needed before size() - 1 below, which would wrap for an empty string.
    if (empty()) {
      return npos;
    }
    for (size_type i = std::min(pos, size() - 1);; --i) {
      if (T::find(s, n, data()[i])) {
        return i;
      }
      if (i == 0) {
        return npos;
      }
    }
  }
  size_type find_last_of(const flex_string& str, size_type pos = npos) const {
    return find_last_of(str.data(), pos, str.size());
  }
  size_type find_last_of(const value_type* s, size_type pos = npos) const { return find_last_of(s, pos, T::length(s)); }
  size_type find_last_of(value_type c, size_type pos = npos) const { return rfind(c, pos); }

  // The counterpart with the test negated: an empty set excludes nothing, so pos itself is
  // returned when it lies within the text.
  size_type find_first_not_of(const value_type* s, size_type pos, size_type n) const {
    for (size_type i = pos; i < size(); ++i) {
      if (!T::find(s, n, data()[i])) {
        return i;
      }
    }
    return npos;
  }
  size_type find_first_not_of(const flex_string& str, size_type pos = 0) const {
    return find_first_not_of(str.data(), pos, str.size());
  }
  size_type find_first_not_of(const value_type* s, size_type pos = 0) const {
    return find_first_not_of(s, pos, T::length(s));
  }
  size_type find_first_not_of(value_type c, size_type pos = 0) const { return find_first_not_of(&c, pos, 1); }

  size_type find_last_not_of(const value_type* s, size_type pos, size_type n) const {
    if (empty()) {
      return npos;
    }
    for (size_type i = std::min(pos, size() - 1);; --i) {
      if (!T::find(s, n, data()[i])) {
        return i;
      }
      if (i == 0) {
        return npos;
      }
    }
  }
  size_type find_last_not_of(const flex_string& str, size_type pos = npos) const {
    return find_last_not_of(str.data(), pos, str.size());
  }
  size_type find_last_not_of(const value_type* s, size_type pos = npos) const {
    return find_last_not_of(s, pos, T::length(s));
  }
  size_type find_last_not_of(value_type c, size_type pos = npos) const { return find_last_not_of(&c, pos, 1); }

  flex_string substr(size_type pos = 0, size_type n = npos) const { return flex_string(*this, pos, n); }

  // Bytewise order, then length.
  int compare(const value_type* s, size_type n) const {
    const size_type sz = size();
    // Only the common length is compared here; if it is equal, the shorter string sorts first.
    // "ab" against "abc" gives 0 here and then -1.
    const int r = T::compare(data(), s, std::min(sz, n));
    if (r != 0) {
      return r;
    }
    return sz < n ? -1 : (sz > n ? 1 : 0);
  }
  int compare(const flex_string& str) const { return compare(str.data(), str.size()); }
  int compare(const value_type* s) const { return compare(s, T::length(s)); }
  int compare(size_type pos1, size_type n1, const flex_string& str) const {
    // Copies the selected part, which allocates when it is longer than the small form holds. pos1
    // beyond the end throws, and n1 is cut at the end.
    return flex_string(*this, pos1, n1).compare(str);
  }
  int compare(size_type pos1, size_type n1, const value_type* s, size_type n2) const {
    return flex_string(*this, pos1, n1).compare(s, n2);
  }

  // True while the text lives inside the object.
  bool isSmall() const { return Storage::isSmall(); }

private:
  // A pos equal to the size is allowed, so that insert() can add at the end and substr() can
  // return an empty tail.
  static size_type checkPos(size_type pos, size_type sz) {
    if (pos > sz) {
      throw std::out_of_range("flex_string");
    }
    return pos;
  }
  // Needs pos <= sz, as the subtraction would wrap otherwise; callers pair it with checkPos() or
  // have established the range already.
  static size_type clip(size_type pos, size_type n, size_type sz) { return std::min(n, sz - pos); }
};

template <typename E, class T, class A, class S>
const typename flex_string<E, T, A, S>::size_type flex_string<E, T, A, S>::npos;

template <typename E, class T, class A, class S>
flex_string<E, T, A, S> operator+(const flex_string<E, T, A, S>& lhs, const flex_string<E, T, A, S>& rhs) {
  flex_string<E, T, A, S> result;
  // As growth is exact, this one reservation is what limits a concatenation to a single allocation
  // at most. The other overloads do the same.
  result.reserve(lhs.size() + rhs.size());
  result.append(lhs).append(rhs);
  return result;
}
template <typename E, class T, class A, class S>
flex_string<E, T, A, S> operator+(const flex_string<E, T, A, S>& lhs, const E* rhs) {
  const std::size_t n = T::length(rhs);
  flex_string<E, T, A, S> result;
  result.reserve(lhs.size() + n);
  result.append(lhs).append(rhs, n);
  return result;
}
template <typename E, class T, class A, class S>
flex_string<E, T, A, S> operator+(const E* lhs, const flex_string<E, T, A, S>& rhs) {
  const std::size_t n = T::length(lhs);
  flex_string<E, T, A, S> result;
  result.reserve(n + rhs.size());
  result.append(lhs, n).append(rhs);
  return result;
}
template <typename E, class T, class A, class S>
flex_string<E, T, A, S> operator+(const flex_string<E, T, A, S>& lhs, E rhs) {
  flex_string<E, T, A, S> result;
  result.reserve(lhs.size() + 1);
  result.append(lhs).push_back(rhs);
  return result;
}

// Defines a comparison for string with string, string with pointer, and pointer with string. The
// last form compares from the right-hand side and so puts 0 on the left: for "a" < str with str
// "b", compare() is positive and 0 < positive holds. A pointer operand must not be null.
#define ORVEX_FLEX_STRING_COMPARE(op)                                                                      \
  template <typename E, class T, class A, class S>                                                         \
  bool operator op(const flex_string<E, T, A, S>& lhs, const flex_string<E, T, A, S>& rhs) {             \
    return lhs.compare(rhs) op 0;                                                                          \
  }                                                                                                        \
  template <typename E, class T, class A, class S>                                                         \
  bool operator op(const flex_string<E, T, A, S>& lhs, const E* rhs) {                                     \
    return lhs.compare(rhs) op 0;                                                                          \
  }                                                                                                        \
  template <typename E, class T, class A, class S>                                                         \
  bool operator op(const E* lhs, const flex_string<E, T, A, S>& rhs) {                                     \
    return 0 op rhs.compare(lhs);                                                                          \
  }
ORVEX_FLEX_STRING_COMPARE(==)
ORVEX_FLEX_STRING_COMPARE(!=)
ORVEX_FLEX_STRING_COMPARE(<)
ORVEX_FLEX_STRING_COMPARE(>)
ORVEX_FLEX_STRING_COMPARE(<=)
ORVEX_FLEX_STRING_COMPARE(>=)
#undef ORVEX_FLEX_STRING_COMPARE

template <typename E, class T, class A, class S>
void swap(flex_string<E, T, A, S>& lhs, flex_string<E, T, A, S>& rhs) noexcept {
  lhs.swap(rhs);
}

// Writes exactly size() characters, embedded zeros included. As an unformatted write it takes no
// notice of the stream's width and fill settings.
template <typename E, class T, class A, class S>
std::basic_ostream<E, T>& operator<<(std::basic_ostream<E, T>& os, const flex_string<E, T, A, S>& str) {
  return os.write(str.data(), static_cast<std::streamsize>(str.size()));
}

// Decodes the UTF-8 character at text and sets byteCount to its length (1, 2 or 3). Returns 0 when no
// character can be decoded: empty text, a continuation byte or a lead byte of four or more bytes
// first (byteCount 0), the text ending inside the sequence, or the value 0 (byteCount the sequence's
// length). A byte that is not a continuation byte inside a sequence ends the character early: the
// value decoded so far is returned and byteCount keeps the sequence's length.
uint16_t decodeUtf8Char(const char* text, int& byteCount);

} // namespace Infra
} // namespace Orvex

namespace std {
// Lets strings serve as keys in the standard unordered containers. Only the characters enter the
// hash, so equal strings hash alike whether they are in the small or the heap form.
template <typename E, class T, class A, class S>
struct hash<Orvex::Infra::flex_string<E, T, A, S> > {
  size_t operator()(const Orvex::Infra::flex_string<E, T, A, S>& s) const noexcept {
    // FNV-1a over the characters.
    size_t h = static_cast<size_t>(1469598103934665603ULL);
    for (E c : s) {
      // The step through the unsigned type avoids sign extension: a char with the bits 0x80 enters
      // as 128, also where char is signed.
      h ^= static_cast<size_t>(static_cast<typename std::make_unsigned<E>::type>(c));
      h *= static_cast<size_t>(1099511628211ULL);
    }
    return h;
  }
};
} // namespace std

#endif
