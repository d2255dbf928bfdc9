/* Starts a program RUNS times with standard input from a file and standard output to /dev/null,
 * and prints the median wall time of one run in microseconds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int compare(const void* a, const void* b) {
    const long long x = *(const long long*)a;
    const long long y = *(const long long*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s RUNS INPUT PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    const int runs = atoi(argv[1]);
    long long* times = calloc((size_t)runs, sizeof *times);
    for (int i = 0; i < runs; ++i) {
        int in = open(argv[2], O_RDONLY | O_CLOEXEC);
        int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (in < 0 || out < 0) {
            perror("open");
            return 2;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pid_t pid;
        if (posix_spawn(&pid, argv[3], &actions, NULL, argv + 3, environ) != 0) {
            perror("posix_spawn");
            return 2;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        clock_gettime(CLOCK_MONOTONIC, &end);
        posix_spawn_file_actions_destroy(&actions);
        close(in);
        close(out);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "%s failed with status %d\n", argv[3], status);
            return 2;
        }
        times[i] = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    }
    qsort(times, (size_t)runs, sizeof *times, compare);
    const long long median =
        runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
    printf("%lld\n", median / 1000);
    return 0;
}
