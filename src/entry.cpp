// Corvane: keeps a list of POP3 accounts and fetches the mail of one at a time.

#include "main.h"

int main()
{
    BMyApplication* app = new BMyApplication();
    app->Run();
    delete app;
    return 0;
}
