// The four work tabs. Every tab stays mounted for the whole run, so a hidden tab keeps its state
// (a discovery run or a scan goes on while another tab is shown); only the selected one is shown.
import Box from '@mui/material/Box';
import Tab from '@mui/material/Tab';
import Tabs from '@mui/material/Tabs';
import { memo, useMemo, useState, type ReactNode } from 'react';
import { DiscoveryTab } from '../discovery/DiscoveryTab';
import { ProjectTab } from '../editor/ProjectTab';
import { TestTab } from '../testtab/TestTab';
import { SettingsTab } from './SettingsTab';
import { WORK_TABS, WorkTabsContext, useWorkTabs, type WorkTabId, type WorkTabsValue } from './workTabsContext';

export { WORK_TABS, useWorkTabs, type WorkTabId, type WorkTabsValue } from './workTabsContext';

export function WorkTabsProvider({ children, initial = 'project' }: { children: ReactNode; initial?: WorkTabId }) {
  const [selected, setSelected] = useState<WorkTabId>(initial);
  const value = useMemo<WorkTabsValue>(() => ({ selected, select: setSelected }), [selected]);
  return <WorkTabsContext.Provider value={value}>{children}</WorkTabsContext.Provider>;
}

function defaultContent(id: WorkTabId): ReactNode {
  switch (id) {
    case 'project':
      return <ProjectTab />;
    case 'discovery':
      return <DiscoveryTab />;
    case 'test':
      return <TestTab />;
    case 'settings':
      return <SettingsTab />;
  }
}

export interface WorkTabsProps {
  /** Replaces the content of some tabs (tests). */
  contents?: Partial<Record<WorkTabId, ReactNode>>;
}

/** Memoised: the page around it re-renders often, the tabs only when their own data change. */
export const WorkTabs = memo(function WorkTabs({ contents }: WorkTabsProps) {
  const { selected, select } = useWorkTabs();
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}>
      <Tabs
        value={selected}
        onChange={(_, id: WorkTabId) => select(id)}
        aria-label="Work tabs"
        sx={{ px: 1, minHeight: 44, borderBottom: 1, borderColor: 'divider', bgcolor: 'background.paper', flexShrink: 0 }}
      >
        {WORK_TABS.map(({ id, label }) => (
          <Tab
            key={id}
            value={id}
            label={label}
            id={`work-tab-${id}`}
            aria-controls={`work-tabpanel-${id}`}
            sx={{ minHeight: 44 }}
          />
        ))}
      </Tabs>
      <Box sx={{ flex: 1, minHeight: 0, position: 'relative' }}>
        {WORK_TABS.map(({ id }) => (
          <Box
            key={id}
            role="tabpanel"
            id={`work-tabpanel-${id}`}
            aria-labelledby={`work-tab-${id}`}
            hidden={id !== selected}
            sx={{ position: 'absolute', inset: 0, overflow: 'auto', '&[hidden]': { display: 'none' } }}
          >
            {contents?.[id] ?? defaultContent(id)}
          </Box>
        ))}
      </Box>
    </Box>
  );
});
