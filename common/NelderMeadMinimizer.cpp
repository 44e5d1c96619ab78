// Downhill-simplex minimisation: the parts that do not depend on the
// objective's type.
#include "common/NelderMeadMinimizer.h"

NelderMeadMinimizer::~NelderMeadMinimizer() = default;

void NelderMeadMinimizer::calculate_vertex_sum() {
  VELMORA_ASSERT(!m_vertices.empty());
  m_vertex_sum = m_vertices[0];
  for (std::size_t i = 1; i < m_vertices.size(); ++i) m_vertex_sum += m_vertices[i];
}
