// Stands in for the on-screen keyboard program: stays up until it is ended (at most 60 s).
#include <chrono>
#include <thread>

int main()
{
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
