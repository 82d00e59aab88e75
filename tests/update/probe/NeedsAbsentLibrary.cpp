// A native program that needs a shared library the machine lacks: the dynamic
// loader refuses to run it (status 127) after exec has succeeded.
extern "C" int brindlexAbsentLibraryValue();

int main()
{
    return brindlexAbsentLibraryValue();
}
