// Corvane: keeps a list of POP3 accounts and fetches the mail of one at a time.

#include "main.h"

#include <sys/prctl.h>
#include <sys/resource.h>

int main()
{
    // The accounts' passwords are in memory from the start: no core file
    // may take them along, and no other process of the user may read them
    // through ptrace or /proc.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    BMyApplication* app = new BMyApplication();
    app->Run();
    delete app;
    return 0;
}
