// The table model of the picture grid: see ThumbnailGrid.h.
#include "uploader/ThumbnailGrid.h"

#include <QDataStream>
#include <QIODevice>
#include <QMimeData>
#include <QPixmap>
#include <vw/Core/Log.h>

#include <algorithm>
#include <cstdio>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "uploader/WidgetStitcher.h"

namespace {
// The base model's drag data: per cell its row, column and role map.
char const* const kItemListFormat = "application/x-qabstractitemmodeldatalist";
}  // namespace

ThumbnailGrid::ThumbnailGrid(ImageLayout& image_layout, QObject* parent, int max_history)
    : QAbstractTableModel(parent), m_image_layout(image_layout), m_max_history(max_history) {
  // A history of at least one entry is needed because history_save, when the history is full,
  // drops the oldest entry before it appends the new one.
  VELMORA_ASSERT(max_history >= 1);
}

ThumbnailGrid::~ThumbnailGrid() = default;

int ThumbnailGrid::rowCount(QModelIndex const&) const { return m_image_layout.m_size.y(); }

int ThumbnailGrid::columnCount(QModelIndex const&) const { return m_image_layout.m_size.x(); }

QVariant ThumbnailGrid::data(QModelIndex const& index, int role) const {
  if (!index.isValid()) return QVariant();
  // A free cell, or a picture that is not a WidgetStitcherImage, casts to null and shows nothing
  // in every role. The column goes first here because columnCount is the layout's x size.
  auto picture = std::dynamic_pointer_cast<WidgetStitcherImage>(m_image_layout.grid_image(index.column(), index.row()));
  if (!picture) return QVariant();
  switch (role) {
    case Qt::DisplayRole:
    case Qt::DecorationRole: {
      QPixmap pixmap = picture->grid_pixmap();
      // A null pixmap gives an empty variant, so the view draws no decoration in that cell instead
      // of an empty image.
      return pixmap.isNull() ? QVariant() : QVariant(pixmap);
    }
    case Qt::ToolTipRole:
      return QString::fromStdString(picture->m_filename.string());
    default:
      return QVariant();
  }
}

Qt::DropActions ThumbnailGrid::supportedDropActions() const { return Qt::MoveAction; }

Qt::ItemFlags ThumbnailGrid::flags(QModelIndex const& index) const {
  // The invalid index is the root. It is drop-enabled so that a drop beside the cells is accepted
  // and sends the block after the last picture.
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  return Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
}

bool ThumbnailGrid::canDropMimeData(QMimeData const* data, Qt::DropAction action, int, int,
                                    QModelIndex const&) const {
  // Only the base model's own item-list format is accepted, because dragged_indices can decode
  // nothing else. While moves are not allowed, every drop is refused.
  return m_moves_allowed && action == Qt::MoveAction && data && data->hasFormat(kItemListFormat);
}

bool ThumbnailGrid::dragged_indices(QMimeData const* data, std::vector<int>& indices) const {
  indices.clear();
  if (!data || !data->hasFormat(kItemListFormat)) return false;
  QByteArray encoded = data->data(kItemListFormat);
  QDataStream stream(&encoded, QIODevice::ReadOnly);
  int const num_images = m_image_layout.num_images();
  while (!stream.atEnd()) {
    int row = 0;
    int col = 0;
    QMap<int, QVariant> roles;
    stream >> row >> col >> roles;
    // A truncated or malformed stream refuses the whole drop, so a partly decoded set of pictures
    // is never moved.
    if (stream.status() != QDataStream::Ok) return false;
    vw::vw_out(vw::DebugMessage, "console") << velmora::string_printf("  dragged col=%d row=%d\n", col, row);
    int const i = m_image_layout.grid_index(col, row);
    // A free cell past the last picture stands for no picture.
    if (i >= 0 && i < num_images) indices.push_back(i);
  }
  // Sorting and removing duplicates gives ascending, distinct list positions, whatever order the
  // view wrote the cells in.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return true;
}

bool ThumbnailGrid::dropMimeData(QMimeData const* data, Qt::DropAction action, int row, int column,
                                 QModelIndex const& parent) {
  if (!canDropMimeData(data, action, row, column, parent)) return false;
  // The view drops onto cells (row and column -1, the cell as parent); a
  // position given as row and column names a cell of the root as well.
  int drop_col = -1;
  int drop_row = -1;
  if (parent.isValid()) {
    drop_col = parent.column();
    drop_row = parent.row();
  } else if (row >= 0 && column >= 0) {
    drop_col = column;
    drop_row = row;
  }
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("dropMimeData: dropping at col=%d row=%d\n", drop_col, drop_row);

  std::vector<int> indices;
  if (!dragged_indices(data, indices) || indices.empty()) return false;
  int const num_images = m_image_layout.num_images();
  // The target is the list position the block lands in front of. num_images means after the last
  // picture, which is also what a drop on the root without a position gets.
  int target = num_images;
  if (drop_col >= 0) {
    int const cell = m_image_layout.grid_index(drop_col, drop_row);
    // Clamping turns a free cell past the last picture into the end of the list. For example, with
    // 5 pictures a cell of grid index 7 gives target 5. A negative grid index keeps the default.
    if (cell >= 0) target = std::min(cell, num_images);
  }
  permute_vector(m_image_layout.m_images, indices, target);
  relayout(true);
  return true;
}

void ThumbnailGrid::relayout(bool record) {
  // The counts of rows and columns can change with the layout, so the views are reset around the
  // new layout rather than told about single cells.
  beginResetModel();
  m_image_layout.update_layout();
  endResetModel();
  history_check("relayout");
  if (record) history_save();
  emit grid_changed();
}

void ThumbnailGrid::history_clear_future() {
  // Keeps entries 0 to m_history_index, so a save after an undo drops every redo entry. An index
  // of -1 empties the history.
  m_history.resize(std::size_t(m_history_index + 1));
}

void ThumbnailGrid::history_save() {
  history_clear_future();
  // After history_clear_future the size is the index plus 1, so a full history means the index is
  // at its highest value. For example, with a maximum of 10 and index 9, pop_front leaves 9
  // entries, push_back makes 10, and index 9 names the new last entry.
  if (int(m_history.size()) == m_max_history) {
    m_history.pop_front();
  } else {
    ++m_history_index;
  }
  m_history.push_back(m_image_layout);
  history_check("history_save");
}

bool ThumbnailGrid::history_undo() {
  if (!can_undo_history()) return false;
  --m_history_index;
  // The entry is copied, not moved, so it stays in the history for a later redo or undo.
  m_image_layout = m_history[std::size_t(m_history_index)];
  // The entry shares its pictures with later ones: their cells are this entry's again.
  m_image_layout.update_layout();
  history_check("history_undo");
  return true;
}

bool ThumbnailGrid::history_redo() {
  if (!can_redo_history()) return false;
  ++m_history_index;
  m_image_layout = m_history[std::size_t(m_history_index)];
  // The entry shares its pictures with later ones: their cells are this entry's again.
  m_image_layout.update_layout();
  history_check("history_redo");
  return true;
}

bool ThumbnailGrid::can_undo_history() const { return m_history_index >= 1; }

bool ThumbnailGrid::can_redo_history() const { return m_history_index + 1 < int(m_history.size()); }

void ThumbnailGrid::history_restart() {
  m_history.clear();
  // Index -1 with an empty history makes history_save record the layout as entry 0 with index 0.
  m_history_index = -1;
  history_save();
  emit grid_changed();
}

void ThumbnailGrid::history_check(char const* label) const {
  bool const sound = int(m_history.size()) <= m_max_history && m_history_index >= -1 &&
                     m_history_index < int(m_history.size());
  if (!sound) {
    // The counts are printed before the assertion, so they are on record when it fails.
    std::fprintf(stderr, "history_check(%s): %d entries of at most %d, index %d\n", label, int(m_history.size()),
                 m_max_history, m_history_index);
  }
  VELMORA_ASSERT(sound);
}
