#pragma once
// The machine a benchmark ran on, for the first line of its table.
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

// "<cpu model>, <n> cores, <system> <release>"
inline std::string bench_machine() {
    utsname u;
    uname(&u);
    char model[256] = "?";
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "model name", 10) == 0) {
                snprintf(model, sizeof model, "%s", strchr(line, ':') + 2);
                model[strcspn(model, "\n")] = 0;
                break;
            }
        fclose(f);
    }
    char out[512];
    snprintf(out, sizeof out, "%s, %ld cores, %s %s", model, sysconf(_SC_NPROCESSORS_ONLN),
             u.sysname, u.release);
    return out;
}
