#pragma once

class QLabel;
class QWidget;

/// The label under the thumbnail that lists a load's warnings: two wrapped lines in a
/// warning colour, the whole list as its tooltip, hidden while there is nothing to say.
QLabel* MakeLoadWarningsLabel(QWidget* Parent);
