#ifndef ORVEX_INFRA_FUNCTION_H
#define ORVEX_INFRA_FUNCTION_H

#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <utility>

namespace Orvex {
namespace Infra {

// The calling thread's current delegate kind, set by a tagged delegate right before its call.
void setCurrentDelegateKind(uint32_t kind);
uint32_t getCurrentDelegateKind();

namespace Detail {

// Prints the invalid-kind line on standard output.
void reportInvalidDelegate(uint32_t kind, const char* typeName);

// One callback: a member function with its object, or a plain function. Holds the full
// member-function pointer (two words on this ABI), the object, the kind and the type name of the
// bound object pointer; never allocates, copied by value.
template <class R, class... A>
class CDelegate {
public:
  enum : uint32_t {
    kindEmpty = 0,
    kindMember = 1,
    kindPlain = 2,
    kindFirstTag = 16,
    kindAnyTag = 0xFFFFFFFFu // a tagged delegate of this kind matches every tag
  };
  typedef R (*PlainProc)(A...);

  CDelegate() noexcept { clear(); }

  CDelegate(PlainProc proc) noexcept {
    clear();
    if (proc) {
      store(proc);
      m_invoker = &invokePlain;
      m_kind = kindPlain;
      m_typeName = typeid(PlainProc).name();
    }
  }

  template <class X, class Y>
  CDelegate(R (X::*proc)(A...), Y* object) noexcept {
    bindMember(proc, static_cast<X*>(object), typeid(Y*).name(), kindMember);
  }
  template <class X, class Y>
  CDelegate(R (X::*proc)(A...) const, const Y* object) noexcept {
    bindMember(proc, static_cast<const X*>(object), typeid(const Y*).name(), kindMember);
  }
  // Tagged member function: the kind (16 or more) is stored as the calling thread's current
  // delegate kind before each call.
  template <class X, class Y>
  CDelegate(R (X::*proc)(A...), Y* object, uint32_t kind) noexcept {
    bindMember(proc, static_cast<X*>(object), typeid(Y*).name(), kind);
  }
  template <class X, class Y>
  CDelegate(R (X::*proc)(A...) const, const Y* object, uint32_t kind) noexcept {
    bindMember(proc, static_cast<const X*>(object), typeid(const Y*).name(), kind);
  }

  bool empty() const noexcept { return m_kind == kindEmpty; }
  uint32_t kind() const noexcept { return m_kind; }
  const char* typeName() const noexcept { return m_typeName; }
  void* object() const noexcept { return m_object; }
  void reset() noexcept { clear(); }

  R operator()(A... args) const {
    if (m_kind == kindMember || m_kind == kindPlain) {
      return m_invoker(m_target, m_object, std::forward<A>(args)...);
    }
    if (m_kind >= kindFirstTag && m_kind != kindAnyTag) {
      setCurrentDelegateKind(m_kind);
      return m_invoker(m_target, m_object, std::forward<A>(args)...);
    }
    reportInvalidDelegate(m_kind, m_typeName);
    return R();
  }

  // Kinds below 16 must match exactly (member: same function and object; plain: same function).
  // Tagged kinds must match unless one is kindAnyTag; function and object must match.
  bool operator==(const CDelegate& other) const noexcept {
    if (m_kind < kindFirstTag || other.m_kind < kindFirstTag) {
      if (m_kind != other.m_kind) {
        return false;
      }
      if (m_kind == kindMember) {
        return sameTarget(other) && m_object == other.m_object;
      }
      if (m_kind == kindPlain) {
        return sameTarget(other);
      }
      return true;
    }
    if (m_kind != other.m_kind && m_kind != kindAnyTag && other.m_kind != kindAnyTag) {
      return false;
    }
    return sameTarget(other) && m_object == other.m_object;
  }
  bool operator!=(const CDelegate& other) const noexcept { return !(*this == other); }

private:
  enum { targetSize = 2 * sizeof(void*) };
  typedef R (*Invoker)(const unsigned char* target, void* object, A... args);

  void clear() noexcept {
    std::memset(m_target, 0, sizeof m_target);
    m_object = nullptr;
    m_kind = kindEmpty;
    m_typeName = nullptr;
    m_invoker = nullptr;
  }

  template <class P>
  void store(P proc) noexcept {
    static_assert(sizeof(P) <= targetSize, "callback pointer does not fit");
    std::memcpy(m_target, &proc, sizeof(P));
  }

  template <class P, class X>
  void bindMember(P proc, X* object, const char* typeName, uint32_t kind) noexcept {
    clear();
    if (!proc) {
      return;
    }
    store(proc);
    m_object = const_cast<void*>(static_cast<const void*>(object));
    m_kind = kind;
    m_typeName = typeName;
    m_invoker = &invokeMember<P, X>;
  }

  bool sameTarget(const CDelegate& other) const noexcept {
    return m_invoker == other.m_invoker && std::memcmp(m_target, other.m_target, targetSize) == 0;
  }

  static R invokePlain(const unsigned char* target, void*, A... args) {
    PlainProc proc;
    std::memcpy(&proc, target, sizeof proc);
    return proc(std::forward<A>(args)...);
  }

  template <class P, class X>
  static R invokeMember(const unsigned char* target, void* object, A... args) {
    P proc;
    std::memcpy(&proc, target, sizeof proc);
    return (static_cast<X*>(object)->*proc)(std::forward<A>(args)...);
  }

  alignas(void*) unsigned char m_target[targetSize];
  void* m_object;
  uint32_t m_kind;
  const char* m_typeName;
  Invoker m_invoker;
};

} // namespace Detail

// Delegates by number of arguments: TFunctionN<R, A1, ..., AN>.
template <class R>
class TFunction0 : public Detail::CDelegate<R> {
public:
  using Detail::CDelegate<R>::CDelegate;
  TFunction0() = default;
};

template <class R, class A1>
class TFunction1 : public Detail::CDelegate<R, A1> {
public:
  using Detail::CDelegate<R, A1>::CDelegate;
  TFunction1() = default;
};

template <class R, class A1, class A2>
class TFunction2 : public Detail::CDelegate<R, A1, A2> {
public:
  using Detail::CDelegate<R, A1, A2>::CDelegate;
  TFunction2() = default;
};

template <class R, class A1, class A2, class A3>
class TFunction3 : public Detail::CDelegate<R, A1, A2, A3> {
public:
  using Detail::CDelegate<R, A1, A2, A3>::CDelegate;
  TFunction3() = default;
};

template <class R, class A1, class A2, class A3, class A4>
class TFunction4 : public Detail::CDelegate<R, A1, A2, A3, A4> {
public:
  using Detail::CDelegate<R, A1, A2, A3, A4>::CDelegate;
  TFunction4() = default;
};

template <class R, class A1, class A2, class A3, class A4, class A5>
class TFunction5 : public Detail::CDelegate<R, A1, A2, A3, A4, A5> {
public:
  using Detail::CDelegate<R, A1, A2, A3, A4, A5>::CDelegate;
  TFunction5() = default;
};

} // namespace Infra
} // namespace Orvex

#endif
