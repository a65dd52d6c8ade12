// The selected work tab, shared so that the tour and the sample-project offer can select a tab.
import { createContext, useContext } from 'react';
import type { WorkTabId } from '../tour/steps';

export type { WorkTabId };

export const WORK_TABS: readonly { id: WorkTabId; label: string }[] = [
  { id: 'project', label: 'Project' },
  { id: 'discovery', label: 'Discovery' },
  { id: 'test', label: 'Test' },
  { id: 'settings', label: 'Settings' },
];

export interface WorkTabsValue {
  selected: WorkTabId;
  select(id: WorkTabId): void;
}

export const WorkTabsContext = createContext<WorkTabsValue | null>(null);

export function useWorkTabs(): WorkTabsValue {
  const value = useContext(WorkTabsContext);
  if (!value) throw new Error('useWorkTabs must be used within a WorkTabsProvider');
  return value;
}
