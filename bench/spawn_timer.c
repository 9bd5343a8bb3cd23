/* Times whole runs of commands that need a file on standard input.

   spawn_timer RUNS INPUT COMMAND [ARG...] [-- COMMAND [ARG...]]...

   Starts each command RUNS times, taking turns (each round starting with
   the next command) so that a change in the machine's load touches all of
   them alike, with INPUT on standard input
   and standard output and error on /dev/null, and prints each command's
   median wall time in milliseconds, one line each, in the order given.
   No shell stands between it and the command, so nothing needs subtracting. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: spawn_timer RUNS INPUT COMMAND [ARG...] [-- COMMAND...]...\n");
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    if (runs < 1 || runs > 1000000) {
        fprintf(stderr, "spawn_timer: RUNS must be from 1 to 1000000\n");
        return 2;
    }
    const char *input = argv[2];

    /* Split the rest at "--" into NULL-terminated argument vectors. */
    char **commands[64];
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

    double *ms = malloc(sizeof *ms * (size_t)runs * (size_t)count);
    if (ms == NULL) {
        perror("spawn_timer");
        return 1;
    }
    for (long run = 0; run < runs; ++run) {
        for (int turn = 0; turn < count; ++turn) {
            int c = (int)((run + turn) % count); /* no command always goes first */
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 0, input, O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
            struct timespec start, end;
            clock_gettime(CLOCK_MONOTONIC, &start);
            pid_t pid;
            int error = posix_spawnp(&pid, commands[c][0], &files, NULL, commands[c], environ);
            int status = 0;
            if (error == 0)
                waitpid(pid, &status, 0);
            clock_gettime(CLOCK_MONOTONIC, &end);
            posix_spawn_file_actions_destroy(&files);
            if (error != 0) {
                fprintf(stderr, "spawn_timer: %s: %s\n", commands[c][0], strerror(error));
                return 1;
            }
            ms[(size_t)c * (size_t)runs + (size_t)run] =
                (double)(end.tv_sec - start.tv_sec) * 1e3 +
                (double)(end.tv_nsec - start.tv_nsec) / 1e6;
        }
    }
    for (int c = 0; c < count; ++c) {
        double *mine = ms + (size_t)c * (size_t)runs;
        qsort(mine, (size_t)runs, sizeof *mine, by_value);
        double median = runs % 2 ? mine[runs / 2] : (mine[runs / 2 - 1] + mine[runs / 2]) / 2;
        printf("%.3f\n", median);
    }
    free(ms);
    return 0;
}
