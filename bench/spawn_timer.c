/* Times whole runs of commands that need a file on standard input.

   spawn_timer [--rss] RUNS INPUT COMMAND [ARG...] [-- [<FILE] COMMAND [ARG...]]...

   Starts each command RUNS times, taking turns (each round starting with
   the next command) so that a change in the machine's load touches all of
   them alike, with INPUT on standard input (or FILE, for a command that
   starts with a word <FILE) and standard output and error on /dev/null,
   and prints each command's median wall time in milliseconds, one line
   each, in the order given; with --rss, then a space and the median of its
   peak resident set in KiB, as the kernel counts it for the finished child.
   No shell stands between it and the command, so nothing needs subtracting. */
#define _DEFAULT_SOURCE /* wait4 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, long count) {
    qsort(values, (size_t)count, sizeof *values, by_value);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* The peak resident set of this process's own memory; getrusage's would
   also count the parent's, which it had until its exec. */
static long own_peak_kib(void) {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status != NULL && kib < 0 && fgets(line, sizeof line, status) != NULL)
        if (sscanf(line, "VmHWM: %ld kB", &kib) != 1)
            kib = -1;
    if (status != NULL)
        fclose(status);
    if (kib < 0) {
        fprintf(stderr, "spawn_timer: cannot read VmHWM from /proc/self/status\n");
        exit(1);
    }
    return kib;
}

int main(int argc, char **argv) {
    int rss = argc > 1 && strcmp(argv[1], "--rss") == 0;
    argc -= rss;
    argv += rss;
    if (argc < 4) {
        fprintf(stderr, "usage: spawn_timer [--rss] RUNS INPUT COMMAND [ARG...] "
                        "[-- [<FILE] COMMAND...]...\n");
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    if (runs < 1 || runs > 1000000) {
        fprintf(stderr, "spawn_timer: RUNS must be from 1 to 1000000\n");
        return 2;
    }

    /* Split the rest at "--" into NULL-terminated argument vectors. */
    char **commands[64];
    const char *inputs[64];
    int count = 0;
    commands[count++] = &argv[3];
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            if (count == 64 || i + 1 == argc) {
                fprintf(stderr, "spawn_timer: too many or empty commands\n");
                return 2;
            }
            commands[count++] = &argv[i + 1];
        }
    }
    for (int c = 0; c < count; ++c) {
        inputs[c] = argv[2];
        if (commands[c][0][0] == '<') {
            inputs[c] = commands[c][0] + 1;
            ++commands[c];
            if (commands[c][0] == NULL) {
                fprintf(stderr, "spawn_timer: no command after <%s\n", inputs[c]);
                return 2;
            }
        }
    }

    double *ms = malloc(sizeof *ms * (size_t)runs * (size_t)count);
    double *kib = malloc(sizeof *kib * (size_t)runs * (size_t)count);
    if (ms == NULL || kib == NULL) {
        perror("spawn_timer");
        return 1;
    }
    for (long run = 0; run < runs; ++run) {
        for (int turn = 0; turn < count; ++turn) {
            int c = (int)((run + turn) % count); /* no command always goes first */
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 0, inputs[c], O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
            struct timespec start, end;
            struct rusage usage = {0};
            clock_gettime(CLOCK_MONOTONIC, &start);
            pid_t pid;
            int error = posix_spawnp(&pid, commands[c][0], &files, NULL, commands[c], environ);
            int status = 0;
            if (error == 0)
                wait4(pid, &status, 0, &usage);
            clock_gettime(CLOCK_MONOTONIC, &end);
            posix_spawn_file_actions_destroy(&files);
            if (error != 0) {
                fprintf(stderr, "spawn_timer: %s <%s: %s\n", commands[c][0], inputs[c],
                        strerror(error));
                return 1;
            }
            size_t at = (size_t)c * (size_t)runs + (size_t)run;
            ms[at] = (double)(end.tv_sec - start.tv_sec) * 1e3 +
                     (double)(end.tv_nsec - start.tv_nsec) / 1e6;
            kib[at] = (double)usage.ru_maxrss;
        }
    }
    /* A child started by vfork shares the timer's memory until its exec, so
       the kernel counts it at least the timer's own peak: a figure no larger
       than that is the timer's, not the child's. */
    long own_kib = rss ? own_peak_kib() : 0;
    for (int c = 0; c < count; ++c) {
        for (long run = 0; rss && run < runs; ++run) {
            if (kib[(size_t)c * (size_t)runs + (size_t)run] <= (double)own_kib) {
                fprintf(stderr,
                        "spawn_timer: %s's peak resident set is not above the timer's own, "
                        "%ld KiB\n",
                        commands[c][0], own_kib);
                return 1;
            }
        }
    }
    for (int c = 0; c < count; ++c) {
        size_t at = (size_t)c * (size_t)runs;
        if (rss)
            printf("%.3f %.0f\n", median(ms + at, runs), median(kib + at, runs));
        else
            printf("%.3f\n", median(ms + at, runs));
    }
    free(ms);
    free(kib);
    return 0;
}
