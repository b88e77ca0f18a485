// The modules of the orvo_sae package, compiled and embedded at build time.
#pragma once

#include <cstddef>

namespace orvo_sae_native {

struct EmbeddedModule {
    const char* name;    // dotted module name, "orvo_sae.core.utils"
    const char* file;    // source file below the package directory; null for a package without code
    const char* folder;  // a package's own folder below the package directory ("" for the root); null for a module
    const EmbeddedModule* package;  // the package whose folder holds the module; itself for a package
    const unsigned char* code;      // marshalled code object; null for a package without code
    std::size_t code_size;
    const unsigned char* source;  // UTF-8 source text; null with `code`
    std::size_t source_size;
};

// The root first, then every module and package below it.
extern const EmbeddedModule kEmbeddedModules[];
extern const std::size_t kEmbeddedModuleCount;

// The building interpreter: its version, and its bytecode magic number as
// PyImport_GetMagicNumber gives it.
extern const char kBuildPythonVersion[];
extern const long kBytecodeMagic;

}  // namespace orvo_sae_native
