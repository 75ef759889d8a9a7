// QuorvanManageTool: the desktop application of the storage-area manager.
#include "ui/App.h"

int main(int argc, char** argv) {
    quorvan::ui::CQuorvanManageToolApp app(argc, argv);
    return app.InitInstance();
}
