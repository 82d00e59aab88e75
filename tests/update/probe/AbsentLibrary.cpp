// A shared library that is built but never installed beside the program that
// needs it (probe/NeedsAbsentLibrary.cpp).
extern "C" int brindlexAbsentLibraryValue() { return 0; }
