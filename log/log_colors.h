// The console's colour for each log level, as the output thread writes it and
// a viewer of the log shows it. Header-only and free of the library's
// internals, like log_datagram.h.
#ifndef ZEL_LOG_COLORS_H
#define ZEL_LOG_COLORS_H

#include <cstdint>
#include <cstdlib>

namespace zel::logcolor {

struct ColorClass {
    uint32_t bits;
    const char *start;
};

// The first class whose bits the level shares decides the colour.
constexpr ColorClass kColors[] = {
    {0x003, "\033[31;48m\033[1m"},  // fatal, error: bold red
    {0x204, "\033[33;48m\033[1m"},  // warning, unknown: bold yellow
    {0x060, "\033[34;48m\033[1m"},  // test, call: bold blue
    {0x080, "\033[32;48m\033[1m"},  // developer: bold green
};
constexpr char kReset[] = "\033[0m";

// The escape that starts the level's colour, or null for plain text.
constexpr const char *Start(uint32_t level) {
    for (const ColorClass &c : kColors) {
        if (level & c.bits) return c.start;
    }
    return nullptr;
}

// Whether the environment asks for no colour: NO_COLOR present and not empty
// (the convention of no-color.org), whatever its value.
inline bool NoColorAsked() {
    const char *value = std::getenv("NO_COLOR");
    return value != nullptr && value[0] != '\0';
}

}  // namespace zel::logcolor

#endif  // ZEL_LOG_COLORS_H
