// QuorvanManageTool: the desktop application of the storage-area manager.
#include "ui/App.h"

#include <exception>

int main(int argc, char** argv) {
    try {
        quorvan::ui::CQuorvanManageToolApp app(argc, argv);
        return app.InitInstance();
    } catch (const std::exception& e) {
        quorvan::ui::ExitOnUnexpected(e.what());
    } catch (...) {
        quorvan::ui::ExitOnUnexpected("unexpected failure");
    }
}
