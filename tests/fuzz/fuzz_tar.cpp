// libFuzzer target: the tar walk on arbitrary bytes. The visitor reads every
// byte of every member it is given, so a member reaching past the archive
// is caught by the sanitizer.
#include "formats/tar.h"

namespace {

struct Context {
    const u8* end;
    u32 sum;
};

void visit(const u8* header, u64 size, void* c) {
    Context* context = static_cast<Context*>(c);
    const u8* data = header + kTarBlockSize;
    if (size > static_cast<u64>(context->end - data)) __builtin_trap();
    for (u64 i = 0; i < size; ++i) context->sum += data[i];
    context->sum += header[kTarBlockSize - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    Context context{data + size, 0};
    if (tarIsArchive(data, size) && !tarCheckHeader(data)) __builtin_trap();
    tarWalk(data, size, visit, &context);
    return static_cast<int>(context.sum & 0);
}
