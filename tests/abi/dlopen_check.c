/* Loads a transport library the way a back-end does and resolves each name
 * given on the command line. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    void *lib;
    int missing = 0;
    int i;

    if (argc < 2) {
        fprintf(stderr, "usage: %s LIBRARY NAME...\n", argv[0]);
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    for (i = 2; i < argc; ++i) {
        if (dlsym(lib, argv[i]) == NULL) {
            fprintf(stderr, "missing: %s\n", argv[i]);
            ++missing;
        }
    }
    dlclose(lib);
    printf("%d of %d names resolved\n", argc - 2 - missing, argc - 2);
    return missing == 0 ? 0 : 1;
}
