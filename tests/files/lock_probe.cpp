// lock_probe KEY            prints "free" (and lets go) or "held by WORDS" or "problem: WHY"
// lock_probe KEY NAME       takes it as NAME, prints the same, and keeps it until killed

#include "files/Lock.h"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    if (argc > 2)
        files::setHolderName(argv[2]);
    files::LockTry tried = files::tryLock(argv[1]);
    std::cout << (tried.lock.held()        ? std::string("free")
                  : !tried.holder.empty() ? "held by " + tried.holder
                                          : "problem: " + tried.problem)
              << std::endl;
    if (argc > 2 && tried.lock.held())
        for (;;)
            ::pause();
    return 0;
}
