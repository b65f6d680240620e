// The XA audio index.
#include "fuzz.hpp"
#include "loader/xa.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)loader::xa::parse_xnf({data, size});
    return 0;
}
