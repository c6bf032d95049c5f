#include "main.h"

#include "MailWindow.h"
#include "meinFenster.h"

void BMyApplication::ReadyToRun()
{
    BMyWindow* editor = new BMyWindow(BRect(100, 100, 510, 310), "Corvane", B_TITLED_WINDOW, B_NOT_RESIZABLE);
    BMailWindow* status = new BMailWindow();
    editor->mailWindow = status;
    editor->Show();
    status->mainWindow = editor;
    // Showing starts the status window's thread, so it takes messages from
    // now on; it stays hidden until the user asks for it.
    status->Show();
    status->Hide();
}
