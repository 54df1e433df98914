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
#include <cstddef>
#include <cstdlib>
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

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) {
    align = sizeof(void*);  // posix_memalign's least alignment
  }
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, align, size) == 0) {
      return memory;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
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
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
