// The console front end: messages on standard output and standard error, and
// the progress bar and spinner, drawn only when standard output is a terminal.
#ifndef APP_CLI_DISPLAY_H
#define APP_CLI_DISPLAY_H

#include <cstdio>

#include "app/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Switches standard output and standard error to unbuffered mode.
    CLI_Display();

    // show == false clears the line; show == true draws nothing.
    void display_progress(bool show) override;
    // "[====>   ] ( 50% ) ", preceded by " (label) " when a label is given.
    void update_progress(double fraction, const char* label) override;
    // One frame of the dot spinner per call while active; clears the line at
    // the end of the wait.
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Standard output is kept for a machine-readable document: from now on
    // Info messages, the progress bar and the spinner go to standard error
    // (drawn when it is a terminal).
    void keep_stdout_for_data();

  private:
    FILE* console = stdout;  // where Info messages and drawings go
};

#endif
