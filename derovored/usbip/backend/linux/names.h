#pragma once

#include <sys/types.h>

// The USB ID database (usb.ids format) in five 16-bucket hash tables.
// Filled once by names_init, read without locks afterwards, emptied by
// names_free. Returned names stay valid until names_free.

// 0 after the file was read, else the errno of opening it.
int names_init(const char* n);
void names_free(void);

const char* names_vendor(u_int16_t vendorid);
const char* names_product(u_int16_t vendorid, u_int16_t productid);
const char* names_class(u_int8_t classid);
const char* names_subclass(u_int8_t classid, u_int8_t subclassid);
const char* names_protocol(u_int8_t classid, u_int8_t subclassid, u_int8_t protocolid);

// The bucket (0..15) of a table key; shared by all five tables.
unsigned int hashnum(unsigned int num);
