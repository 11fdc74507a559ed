#pragma once

namespace Hosted {

/* Tells the processor that this is a spin-wait, so that it spares its sibling and the bus. */
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace Hosted
