#pragma once
// The reader of the selections Qt holds for this process (see ToolkitSelections): on the GUI thread,
// of Qt's own data, in the formats Qt's X11 platform serves it in.

namespace sorvano {

/// Has every reader of the selections in this process read those Qt holds in place. Harmless to repeat,
/// and where no Qt GUI runs (the reader then reads nothing in place).
void readQtSelectionsInPlace();

}  // namespace sorvano
