#pragma once
// Peer text on the screen: names and texts from the network are shown with their format and
// control characters spelt out, so that none of them can reorder, hide or break a line.

#include <QString>

namespace corvane {

// Format characters (bidi overrides and isolates, zero-width characters, the BOM, tags...),
// controls (C0 with tab, DEL, C1), the line and paragraph separators and lone surrogates as
// "<U+202E>": uppercase hex, at least four digits. Everything else is kept as it is.
QString VisibleText(const QString& Text);
// The same, but CR and LF stay: in a report they are our own line breaks.
QString VisibleLines(const QString& Text);

} // namespace corvane
