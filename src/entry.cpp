// Corvane: keeps a list of POP3 accounts and fetches the mail of one at a time.

#include "main.h"

#include <posix/Undumpable.h>

int main()
{
    posix::MakeUndumpable();  // the accounts' passwords are in memory from the start
    BMyApplication* app = new BMyApplication();
    app->Run();
    delete app;
    return 0;
}
