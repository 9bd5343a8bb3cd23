/* The yardstick for long input: what a plain C program reading a number with
   scanf("%d") costs on the same file. */
#include <stdio.h>

int main(void) {
    int feet;
    if (scanf("%d", &feet) != 1)
        return 1;
    printf("%d inches", feet * 12);
    return 0;
}
