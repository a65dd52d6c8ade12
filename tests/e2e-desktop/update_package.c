/* Stands in for a released program in the update test: it records that it ran, and with which
   arguments, in the file named by $KX40B_E2E_RESTART_MARKER. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* path = getenv("KX40B_E2E_RESTART_MARKER");
    if (!path) return 2;
    FILE* f = fopen(path, "w");
    if (!f) return 3;
    fputs("restarted", f);
    for (int i = 1; i < argc; ++i) fprintf(f, " %s", argv[i]);
    fputc('\n', f);
    return fclose(f) == 0 ? 0 : 4;
}
