// The table model of the picture grid: one cell per grid cell of the
// project's ImageLayout, showing the picture's thumbnail, with drag-and-drop
// rearranging and an undo history of whole layouts.
//
// The model works on the stitcher's own layout (never a copy): every change
// goes straight into the project. A history entry is a copy of the layout,
// which shares its pictures, so ten entries cost ten small lists. After every
// change relayout() lays the grid out again, tells the views and emits
// grid_changed(); relayout(true) also records a history step.
//
// A drop moves the dragged pictures as one block in front of the picture of
// the target cell (after the last picture for a drop beside the cells or on a
// free cell). Dragged free cells are ignored. Drops are refused while
// set_moves_allowed(false) holds (a stitch reads the layout).
//
// GUI thread only.
#pragma once

#include <QAbstractTableModel>

#include <deque>

#include "velmora-common/ImageLayout.h"

class ThumbnailGrid : public QAbstractTableModel {
  Q_OBJECT

public:
  ThumbnailGrid(ImageLayout& image_layout, QObject* parent = nullptr, int max_history = 10);
  ~ThumbnailGrid() override;

  int rowCount(QModelIndex const& parent = QModelIndex()) const override;
  int columnCount(QModelIndex const& parent = QModelIndex()) const override;
  // Display and decoration: the picture scaled to fit 60 x 60; tooltip: its
  // full path; nothing for a free cell or a picture without a thumbnail class.
  QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
  bool canDropMimeData(QMimeData const* data, Qt::DropAction action, int row, int column,
                       QModelIndex const& parent) const override;
  bool dropMimeData(QMimeData const* data, Qt::DropAction action, int row, int column,
                    QModelIndex const& parent) override;
  Qt::DropActions supportedDropActions() const override;
  Qt::ItemFlags flags(QModelIndex const& index) const override;

  // Lays the grid out again and announces it; with record true also saves a
  // history step.
  void relayout(bool record);
  // Whether drops may move pictures (true at construction).
  void set_moves_allowed(bool allowed) { m_moves_allowed = allowed; }
  bool moves_allowed() const { return m_moves_allowed; }

  // Forgets every redo entry, then appends a copy of the layout (dropping the
  // oldest entry when the history is full).
  void history_save();
  // Puts the previous (next) entry into the layout; false, with nothing
  // changed, at the oldest (newest) entry. The caller lays out again.
  bool history_undo();
  bool history_redo();
  void history_clear_future();
  bool can_undo_history() const;
  bool can_redo_history() const;
  // Forgets every entry and records the layout as entry 0, so that a new
  // project cannot be undone into the one before it; emits grid_changed().
  void history_restart();
  int history_size() const { return int(m_history.size()); }
  // Asserts the history's invariants; label names the call site.
  void history_check(char const* label) const;

  ImageLayout& image_layout() { return m_image_layout; }

signals:
  void grid_changed();

private:
  // The pictures' list positions that a drop's item list names, ascending,
  // without free cells; false when the data is not an item list.
  bool dragged_indices(QMimeData const* data, std::vector<int>& indices) const;

  ImageLayout& m_image_layout;
  std::deque<ImageLayout> m_history;
  int m_history_index = -1;
  int const m_max_history;
  bool m_moves_allowed = true;
};
