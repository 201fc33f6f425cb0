// The plug-in runs inside a real QCoreApplication, found in <build>/plugins
// as QT_PLUGIN_PATH would find it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

#include "canbus_fixture.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::addLibraryPath(QStringLiteral(TAMBER_PLUGIN_DIR));
    // The tests read the plug-in's debug lines, which are off by default.
    QLoggingCategory::setFilterRules(tamber_qt_test::debugLinesOn);
    return RUN_ALL_TESTS();
}
