// needs: derovored/usbip/backend/linux/names.cpp derovored/usbip/backend/linux/usbip_common.cpp
// The USB ID database parser on an arbitrary file: load it, look up names
// built from the file's own bytes, format product and class texts into
// small buffers, and free everything again.
#include "derovored/usbip/backend/linux/names.h"
#include "derovored/usbip/backend/linux/usbip_common.h"
#include "fuzz/support/fuzz_support.h"

#include <cstring>

using namespace telvaron::fuzz;

namespace {

void lookUp(InputCursor& ids) {
    char text[48];
    for (int i = 0; i < 8 && ids.restSize() > 0; ++i) {
        uint16_t vendor = ids.u16();
        uint16_t product = ids.u16();
        uint8_t cls = ids.byte();
        uint8_t subclass = ids.byte();
        uint8_t protocol = ids.byte();
        names_vendor(vendor);
        names_product(vendor, product);
        names_class(cls);
        names_subclass(cls, subclass);
        names_protocol(cls, subclass, protocol);
        size_t size = ids.byte() % sizeof(text);
        usbip_names_get_product(text, size, vendor, product);
        require(size == 0 || std::strlen(text) < size, "product text cut to its buffer");
        usbip_names_get_class(text, size, cls, subclass, protocol);
        require(size == 0 || std::strlen(text) < size, "class text cut to its buffer");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    require(names_init(file.path().c_str()) == 0, "a readable file loads");
    InputCursor ids(data, size);
    lookUp(ids);
    names_free();
    require(names_vendor(0) == nullptr && names_class(0) == nullptr,
            "names_free empties the tables");
    return 0;
}
