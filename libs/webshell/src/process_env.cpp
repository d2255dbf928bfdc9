#include <cstdlib>

#include "core.hpp"

namespace quenfold::webshell {

void prepare_process_environment() {
    // Our pages are plain documents: the web process draws them on the CPU and hands its frames
    // over in shared memory, never in DMA-BUF buffers. The web and network processes inherit
    // this environment when WebKit starts them; a value the user set wins.
    ::setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 0);
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    // JavaScriptCore's interpreter runs these small pages well; without its compilers the web
    // process keeps no generated code and touches less of the engine.
    ::setenv("JSC_useJIT", "0", 0);
}

} // namespace quenfold::webshell
