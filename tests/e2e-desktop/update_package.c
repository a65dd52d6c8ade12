/* Stands in for a released program in the update test. What it does is written in its own file,
   after the program, as an AppImage carries its contents after its runtime: a last line
   "kx40b-e2e-package:<behaviour>". It first appends "<behaviour> <pid> <arguments…>" to the file
   named by $KX40B_E2E_RESTART_MARKER, then
     exit:<status>     exits with that status (127: what a program whose library is missing gets),
     crash             dies of SIGSEGV,
     silent            runs on without a word until it is stopped,
     launch:<program>  starts <program> as the AppImage runtime starts the program it carries:
                       APPIMAGE names this file, APPDIR the folder that holds <program>.
   Without that line it exits with status 0. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static const char tag[] = "kx40b-e2e-package:";

/* The behaviour named at the end of this program's file, or "" when there is none. */
static void behaviour(char* out, size_t size) {
    out[0] = '\0';
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    char tail[PATH_MAX + 64];
    off_t from = 0;
    if (fstat(fd, &st) == 0 && st.st_size > (off_t)sizeof(tail) - 1) {
        from = st.st_size - (off_t)(sizeof(tail) - 1);
    }
    ssize_t n = pread(fd, tail, sizeof(tail) - 1, from);
    close(fd);
    if (n <= 0) return;
    tail[n] = '\0';
    /* Only a last line of its own counts: the tag also stands in the program's data. */
    if (tail[n - 1] != '\n') return;
    tail[n - 1] = '\0';
    char* line = memrchr(tail, '\n', (size_t)n - 1);
    line = line ? line + 1 : tail;
    if (strncmp(line, tag, sizeof(tag) - 1) != 0) return;
    snprintf(out, size, "%s", line + sizeof(tag) - 1);
}

int main(int argc, char** argv) {
    char what[PATH_MAX + 32];
    behaviour(what, sizeof(what));
    const char* path = getenv("KX40B_E2E_RESTART_MARKER");
    if (!path) return 2;
    FILE* f = fopen(path, "a");
    if (!f) return 3;
    fprintf(f, "%s %ld", what[0] ? what : "exit:0", (long)getpid());
    for (int i = 1; i < argc; ++i) fprintf(f, " %s", argv[i]);
    fputc('\n', f);
    if (fclose(f) != 0) return 4;

    if (strncmp(what, "exit:", 5) == 0) return atoi(what + 5);
    if (strcmp(what, "crash") == 0) {
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return 5;
    }
    if (strcmp(what, "silent") == 0) {
        for (;;) pause();
    }
    if (strncmp(what, "launch:", 7) == 0) {
        const char* program = what + 7;
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return 6;
        self[n] = '\0';
        char folder[PATH_MAX];
        int len = snprintf(folder, sizeof(folder), "%s", program);
        if (len < 0 || (size_t)len >= sizeof(folder)) return 6;
        setenv("APPIMAGE", self, 1);
        setenv("APPDIR", dirname(folder), 1);
        /* The driver's inspector port belongs to the program that the driver started. */
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        argv[0] = (char*)program;
        execv(program, argv);
        return 7;
    }
    return 0;
}
