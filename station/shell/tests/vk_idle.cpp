// A process that only waits to be ended; tests copy it under the names of other programs.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
