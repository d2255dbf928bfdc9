/* Starts one or more programs RUNS times each, with standard input from a file and standard
 * output to /dev/null, and prints the median wall time of one run of each in microseconds, one
 * line per program. The programs take turns, so a change of machine load during the measurement
 * weighs on all of them alike.
 * Usage: bench_runner RUNS INPUT PROGRAM [ARG...] [-- PROGRAM [ARG...]]... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
    const long long x = *(const long long*)a;
    const long long y = *(const long long*)b;
    return (x > y) - (x < y);
}

/* One run of argv with its output discarded; the wall time in nanoseconds, or -1 on failure. */
static long long run_once(char** argv, const char* input) {
    int in = open(input, O_RDONLY | O_CLOEXEC);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        perror("open");
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    int status = 0;
    if (spawned == 0) {
        waitpid(pid, &status, 0);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    close(out);
    if (spawned != 0) {
        fprintf(stderr, "posix_spawn %s: %s\n", argv[0], strerror(spawned));
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed with status %d\n", argv[0], status);
        return -1;
    }
    return (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s RUNS INPUT PROGRAM [ARG...] [-- PROGRAM [ARG...]]...\n",
                argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    if (runs < 1) {
        fprintf(stderr, "RUNS must be at least 1\n");
        return 2;
    }
    /* Split the rest at "--" into NULL-terminated argument vectors. */
    char** commands[16];
    int count = 0;
    commands[count++] = argv + 3;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            if (count == 16 || i + 1 == argc) {
                fprintf(stderr, "at most 16 programs, each with a name\n");
                return 2;
            }
            argv[i] = NULL;
            commands[count++] = argv + i + 1;
        }
    }
    long long* times = calloc((size_t)runs * (size_t)count, sizeof *times);
    if (times == NULL) {
        perror("calloc");
        return 2;
    }
    for (int r = 0; r < runs; ++r) {
        for (int c = 0; c < count; ++c) {
            const long long t = run_once(commands[c], argv[2]);
            if (t < 0) {
                return 2;
            }
            times[(size_t)c * (size_t)runs + (size_t)r] = t;
        }
    }
    for (int c = 0; c < count; ++c) {
        long long* mine = times + (size_t)c * (size_t)runs;
        qsort(mine, (size_t)runs, sizeof *mine, compare);
        const long long median =
            runs % 2 ? mine[runs / 2] : (mine[runs / 2 - 1] + mine[runs / 2]) / 2;
        printf("%lld\n", median / 1000);
    }
    free(times);
    return 0;
}
