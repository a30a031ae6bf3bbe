// The Qt application of a program with a window. Each executable constructs one in main() before
// it calls WinMain and keeps it until WinMain has returned; its end destroys every window first.
// GUI thread only.
#pragma once

#include <memory>

class QApplication;

namespace gui {

class Application {
  public:
    // argc must outlive the object (Qt keeps a reference to it).
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

  private:
    std::unique_ptr<QApplication> app_;
};

}  // namespace gui
