// The plug-in runs inside a real QCoreApplication, found in <build>/plugins
// as QT_PLUGIN_PATH would find it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::addLibraryPath(QStringLiteral(TAMBER_PLUGIN_DIR));
    return RUN_ALL_TESTS();
}
