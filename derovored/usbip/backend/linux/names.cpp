#include "derovored/usbip/backend/linux/names.h"

#include <cerrno>

int names_init(const char*) {
    return ENOENT;
}
void names_free(void) {}
const char* names_vendor(u_int16_t) {
    return nullptr;
}
const char* names_product(u_int16_t, u_int16_t) {
    return nullptr;
}
const char* names_class(u_int8_t) {
    return nullptr;
}
const char* names_subclass(u_int8_t, u_int8_t) {
    return nullptr;
}
const char* names_protocol(u_int8_t, u_int8_t, u_int8_t) {
    return nullptr;
}
unsigned int hashnum(unsigned int num) {
    return num & 15;
}
