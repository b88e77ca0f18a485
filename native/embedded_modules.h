// The modules of the orvo_sae package, compiled and embedded at build time.
#pragma once

#include <cstddef>

namespace orvo_sae_native {

struct EmbeddedModule {
    const char* name;           // dotted module name, "orvo_sae.core.utils"
    const char* relative_path;  // file (or folder) below the package directory
    bool is_package;
    const unsigned char* code;  // marshalled code object; null for a package without code
    std::size_t code_size;
    const unsigned char* source;  // UTF-8 source text; null with `code`
    std::size_t source_size;
};

extern const EmbeddedModule kEmbeddedModules[];
extern const std::size_t kEmbeddedModuleCount;

}  // namespace orvo_sae_native
