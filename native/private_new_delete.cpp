// The global operators new and delete of one module, kept inside it.
//
// The C++ runtime is linked into each module. Its operators new and delete are
// weak definitions with default visibility, and a Mach-O linker exports them
// (and dyld may then bind another image's uses to them, or ours to another
// image's). Defining every form here keeps the runtime's definitions out of the
// link, and this file is compiled with
// -fvisibility-global-new-delete=force-hidden (an attribute cannot hide them:
// the compiler declares them itself, visible): the module exports its PyInit_
// function alone. Built into the macOS modules only; ELF builds hide the
// runtime's symbols with a version script, and a PE module exports only what
// is marked for export.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

// What operator new promises: a unique pointer even for zero bytes, and on
// failure the new-handler's chance to free memory before std::bad_alloc.
void* allocate(std::size_t size) {
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    if (void* memory = std::malloc(size)) {
      return memory;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

// An aligned block is cut from a larger one of allocate's: the address that
// allocate returned is kept in the pointer-sized slot just below the aligned
// address, where release_aligned finds it.
void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), alignof(void*));
  const std::size_t extra = align - 1 + sizeof(void*);
  if (size > std::numeric_limits<std::size_t>::max() - extra) {
    throw std::bad_alloc();
  }
  void* block = allocate(size + extra);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
  const std::uintptr_t aligned = (first + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
  reinterpret_cast<void**>(aligned)[-1] = block;
  return reinterpret_cast<void*>(aligned);
}

void release_aligned(void* memory) noexcept {
  if (memory != nullptr) {
    std::free(static_cast<void**>(memory)[-1]);
  }
}

template <typename Allocate>
void* allocate_or_null(Allocate allocate_memory) noexcept {
  try {
    return allocate_memory();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null([size] { return allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null([size] { return allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null([size, alignment] { return allocate_aligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null([size, alignment] { return allocate_aligned(size, alignment); });
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release_aligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release_aligned(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  release_aligned(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  release_aligned(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  release_aligned(memory);
}
